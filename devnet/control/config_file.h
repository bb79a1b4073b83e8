// File: devnet/control/config_file.h
//
// What the policy and script files share: reading one whole and refusing
// JSON object keys the format does not know.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace halvern::devcontrol {

// The file's bytes; errors begin with `what` ("policy", "script").
Result<std::string> ReadConfigFile(const std::string& path, std::string_view what);

// An error naming `where` unless o is an object whose keys are all allowed.
Error CheckObjectKeys(const nlohmann::json& o, std::initializer_list<std::string_view> allowed,
                      std::string_view where);

}  // namespace halvern::devcontrol
