// File: net/dns/startup.h
//
// What the package registers once per process: two environment knobs, five
// health warnables, one counter and the error values. All of them come into
// being together, on the first call of any accessor below, in the order
// dual-stack knob, warnables, scope knob, counter, errors; the registrations
// that abort on duplicates therefore run once however often the engine is
// started. Everything here is safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "health/health.h"
#include "types/opt/opt.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::dns {

// QV_DEBUG_MAGIC_DNS_DUAL_STACK: offer the in-network resolver at both
// addresses even where the control plane asks for IPv4 only.
bool zividEZUDualStack();
// QV_DEBUG_SCOPE_QUAD100_MACOS: unset, true or false.
opt::Bool scopeQuad100OnMacOSEnv();

// Resolver-file warnables: registered, never raised (this system installs
// no resolver file).
const health::Warnable* selinuxRelabelWarnable();  // "resolv-conf-relabel-failed"
const health::Warnable* resolvTrampleWarnable();   // "resolv-conf-overwritten"
// Raised and cleared by the DNS manager; the first and last take the
// argument "error".
const health::Warnable* OSConfigurationReadWarnable();  // "dns-read-os-config-failed"
const health::Warnable* EmptyBaseConfigWarnable();      // "dns-empty-base-config"
const health::Warnable* osConfigurationSetWarnable();   // "dns-set-os-config-failed"

// "dns_query_local_error_queue": queries refused because the request queue
// was full.
clientmetric::Metric& metricDNSQueryErrorQueue();

// "getting OS base config is not supported"
const Error& ErrGetBaseConfigNotSupported();
// "no upstream resolvers in OS base config"; ErrGetBaseConfigNoResolvers is
// the same value, for callers outside the package.
const Error& errEmptyBaseConfig();
const Error& ErrGetBaseConfigNoResolvers();
// "request queue full"
const Error& errFullQueue();

// Whether this process is a sandboxed macOS app; replaceable for tests.
// Reports the version package's answer (false here) until replaced.
std::function<bool()>& isSandboxedMacOS();

}  // namespace halvern::dns
