/*
 * Builds the package's knobs, warnables, counter and errors as members of one heap object, which
 * the first accessor call creates and later calls share. Each accessor reads one member, so
 * calling any of them triggers all the registrations. Knob accessors call the registered function
 * each time, while the others hand out pointers or references that stay valid until the process
 * ends. The sandbox hook is separate: it has its own static and does not touch the shared object.
 */
#include "net/dns/startup.h"

#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "health/warnings.h"
#include "version/version.h"

namespace halvern::dns {
namespace {

// The help page the resolver-file texts point to.
constexpr std::string_view kResolvConfHelp = "https://corvane.example/s/resolvconf-overwrite";

// The error text a warnable was raised with, or an empty string when the argument is absent, in
// which case the message simply ends after its colon.
std::string ArgError(const health::Args& args) {
  auto it = args.find(std::string(health::kArgError));
  return it == args.end() ? std::string() : it->second;
}

// Fills a warnable but does not register it; the result takes effect only through
// `health::Register`, which yields the pointer that is kept. `deps` holds raw pointers, so what
// they point to must outlive the warnable.
health::Warnable Make(std::string code, std::string title, std::string_view severity,
                      std::function<std::string(const health::Args&)> text,
                      std::vector<const health::Warnable*> deps = {}) {
  health::Warnable w;
  w.Code = std::move(code);
  w.Title = std::move(title);
  w.Severity = std::string(severity);
  w.Text = std::move(text);
  w.DependsOn = std::move(deps);
  return w;
}

// Moving a member changes when it is registered, and a member may only use those declared above
// it.
struct Values {
  // Members are initialised in declaration order: the order of start-up.
  std::function<bool()> dual_stack = envknob::RegisterBool("QV_DEBUG_MAGIC_DNS_DUAL_STACK");
  // Fixed texts are formatted once, here, during construction. Texts that carry an error use a
  // function instead and are formatted from the arguments they are given.
  const health::Warnable* selinux = health::Register(Make(
      "resolv-conf-relabel-failed", "DNS configuration issue", health::kSeverityMedium,
      health::StaticMessage(Sprintf("Failed to restore the SELinux label on /etc/resolv.conf; DNS may break when "
                                    "other services manage the file. See %s",
                                    kResolvConfHelp))));
  const health::Warnable* trample = health::Register(
      Make("resolv-conf-overwritten", "DNS configuration issue", health::kSeverityMedium,
           health::StaticMessage(
               Sprintf("System DNS config not ideal. /etc/resolv.conf overwritten. See %s", kResolvConfHelp))));
  // Depends on the network status warnable, as do the two below; the resolver-file warnables above
  // pass no dependencies.
  const health::Warnable* read_failed = health::Register(Make(
      "dns-read-os-config-failed", "Failed to read system DNS configuration", health::kSeverityLow,
      [](const health::Args& a) {
        return Sprintf("Corvane failed to fetch the DNS configuration of your device: %v", ArgError(a));
      },
      {health::NetworkStatusWarnable()}));
  const health::Warnable* empty_base = health::Register(Make(
      "dns-empty-base-config", "Waiting for system DNS configuration", health::kSeverityMedium,
      health::StaticMessage("Your device has no system DNS servers for Corvane to forward queries to, so Corvane "
                            "has left DNS alone. ZividEZU stays inactive until the system has DNS servers of its "
                            "own."),
      {health::NetworkStatusWarnable()}));
  const health::Warnable* set_failed = health::Register(Make(
      "dns-set-os-config-failed", "Failed to set system DNS configuration", health::kSeverityMedium,
      [](const health::Args& a) {
        return Sprintf("Corvane failed to set the DNS configuration of your device: %v", ArgError(a));
      },
      {health::NetworkStatusWarnable()}));
  std::function<opt::Bool()> scope_quad100 = envknob::RegisterOptBool("QV_DEBUG_SCOPE_QUAD100_MACOS");
  clientmetric::Metric* queue_errors = clientmetric::NewCounter("dns_query_local_error_queue");
  Error not_supported = Error::New("getting OS base config is not supported");
  Error empty_base_config = Error::New("no upstream resolvers in OS base config");
  // Copied from the member above rather than made by a second `Error::New`, so it must stay
  // declared after `empty_base_config`.
  Error no_resolvers = empty_base_config;
  Error full_queue = Error::New("request queue full");
};

// Initialisation of a function-local static runs once even when several threads arrive together;
// the others wait until the object is complete. Nothing called while `Values` is being built may
// call back into an accessor here, since re-entering the initialisation is undefined behaviour.
Values& values() {
  // Never destroyed: knobs and warnables live for the process.
  static Values* v = new Values();
  return *v;
}

}  // namespace

bool zividEZUDualStack() { return values().dual_stack(); }
opt::Bool scopeQuad100OnMacOSEnv() { return values().scope_quad100(); }
const health::Warnable* selinuxRelabelWarnable() { return values().selinux; }
const health::Warnable* resolvTrampleWarnable() { return values().trample; }
const health::Warnable* OSConfigurationReadWarnable() { return values().read_failed; }
const health::Warnable* EmptyBaseConfigWarnable() { return values().empty_base; }
const health::Warnable* osConfigurationSetWarnable() { return values().set_failed; }
clientmetric::Metric& metricDNSQueryErrorQueue() { return *values().queue_errors; }
const Error& ErrGetBaseConfigNotSupported() { return values().not_supported; }
const Error& errEmptyBaseConfig() { return values().empty_base_config; }
const Error& ErrGetBaseConfigNoResolvers() { return values().no_resolvers; }
const Error& errFullQueue() { return values().full_queue; }

// Returns the stored function itself, so assigning to the result replaces the answer for every
// later caller in the process. Assignment is not synchronised with calls: a test should replace it
// before other threads use it, and put it back afterwards.
std::function<bool()>& isSandboxedMacOS() {
  static auto* f = new std::function<bool()>(version::IsSandboxedMacOS);
  return *f;
}

}  // namespace halvern::dns
