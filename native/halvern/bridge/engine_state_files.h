// File: halvern/bridge/engine_state_files.h
//
// The engine state directory and the files the bridge reads and writes in
// it beside the engine's own state.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace halvern::bridge {

// The engine state directory: state_dir + "/state", or the user config
// directory's "velmora/state" when state_dir is empty.
Result<std::string> ResolveStateDir(const std::string& state_dir,
                                    const std::function<Result<std::string>()>& user_config_dir = {});
// {"ipv4":..,"ipv6":..} from "velmora.cache.json"; both keys always present.
std::string CachedIPsJSON(const std::string& state_dir);
std::pair<std::string, std::string> ReadCache(const std::string& engine_dir);
Error WriteCache(const std::string& engine_dir, const std::string& ipv4, const std::string& ipv6);
std::string PersistedProfileHostname(const std::string& engine_dir);
std::string DefaultHostname(const std::function<std::string()>& os_hostname, Time now);

}  // namespace halvern::bridge
