#include "app/bridge/halvern/launch_options.h"

#include <algorithm>
#include <vector>
#include <set>
#include <utility>

#include "base/sprintf.h"

namespace velmora::bridge {

using halvern::Errorf;
using halvern::Result;

std::string BuiltInControlURL() { return VELMORA_CONTROL_URL; }

Result<LaunchOptions> ParseLaunchOptions(const std::vector<std::string_view>& args) {
  LaunchOptions o{BuiltInControlURL(), "", "", ""};
  const std::vector<std::pair<std::string_view, std::string*>> options{
      {"--control-url", &o.controlURL},
      {"--extra-ca", &o.extraCA},
      {"--oauth-config", &o.oauthConfig},
#ifdef HALVERN_DEVELOPMENT
      {"--open-window", &o.openWindow},
#endif
  };
  std::set<std::string_view> seen;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg.substr(0, arg.find('='));
    auto it = std::find_if(options.begin(), options.end(), [name](const auto& opt) { return opt.first == name; });
    if (it == options.end()) return Errorf("unknown argument %q", std::string(arg));
    if (!seen.insert(name).second) return Errorf("%s given twice", std::string(name));
    std::string_view value;
    if (name.size() < arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    if (value.empty()) return Errorf("%s needs a value", std::string(name));
    *it->second = std::string(value);
  }
  return o;
}

}  // namespace velmora::bridge
