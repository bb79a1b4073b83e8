// File: hostinfo/hostinfo.h
//
// The static part of the host description sent with every registration and
// map request: versions, OS, host name, packaging, architecture, the
// environment the process runs in and its cloud.
//
// Every value is computed at most once per process and then served from
// memory; all functions may be called from any task. Hooks must be
// registered before the first `New` that should see them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "corvcfg/hostinfo.h"

namespace halvern::hostinfo {

// The environment the process runs in ("kn", "lm", "hr", "az", "fg", "fly",
// "k8s", "dde", "repl", "haao"), or empty.
using EnvType = std::string;

// A new record with the static fields filled, then passed to every hook in
// registration order.
corvcfg::Hostinfo New();

// The OS's host name; empty when it cannot be read.
std::string Hostname();
// VERSION_ID of /etc/os-release, read once; empty when it cannot be read.
std::string GetOSVersion();
// The environment type of this process, evaluated on the first call.
EnvType GetEnvType();
// The environment type that lookup (name -> value, "" when unset) describes.
EnvType EnvTypeFrom(const std::function<std::string(const std::string&)>& lookup);

// Records the package type reported from now on.
void SetPackage(std::string_view pkg);
// The recorded package type, else the running executable's file name.
std::string Package();

void RegisterHostinfoNewHook(std::function<void(corvcfg::Hostinfo&)> hook);

// Whether the device model is "copy-v86"; computed once.
bool IsInVM86();
// Nothing records a firewall mode here: always empty.
inline std::string FirewallMode() { return ""; }

// VERSION_ID from the text of an os-release file, unquoted.
std::string OSVersionFromOSRelease(std::string_view text);

}  // namespace halvern::hostinfo
