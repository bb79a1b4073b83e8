// File: app/bridge/halvern/launch_options.h
//
// The command-line options of the UI application that reach the engine
// client: the coordination URL that `up` sends (the build setting
// VELMORA_CONTROL_URL unless --control-url names another), an extra CA
// bundle to trust (--extra-ca) and the service's OAuth configuration file
// (--oauth-config). Development builds also take --open-window KIND:HOST,
// which opens that child window ("desk", "ssh" or "file-browser") for the
// peer with that address once the node runs. Each takes "--name value" or
// "--name=value".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::bridge {

struct LaunchOptions {
  std::string controlURL;
  std::string extraCA;
  std::string oauthConfig;
  std::string openWindow;
  bool operator==(const LaunchOptions&) const = default;
};

// The build's VELMORA_CONTROL_URL.
std::string BuiltInControlURL();

// args without the program name. An unknown argument, a repeated option or
// one without a value is an error.
halvern::Result<LaunchOptions> ParseLaunchOptions(const std::vector<std::string_view>& args);

}  // namespace velmora::bridge
