// File: host/halvern/proxy_bypass.h
//
// `ConfigureProxyBypass`: keeps the desktop's system proxy (GNOME's
// org.gnome.system.proxy, service "Desktop") away from mesh traffic by adding
// the mesh prefixes to its ignore-hosts list, after what the list already
// holds. Entries are never removed, a list that cannot be read is never
// written, and an unchanged list is not written again. Settings are read and
// written with gsettings (argument vectors, no shell), in the user's session.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

// GVariant's text form of a string array ("['a', 'b']", "@as []"); none for
// anything else.
std::optional<std::vector<std::string>> ParseGVariantStrings(std::string_view text);
// The text form gsettings takes back.
std::string GVariantStrings(const std::vector<std::string>& items);

// The list followed by the trimmed prefixes that contain "/" and that it
// does not hold yet (each once); whether anything was added.
bool MergeBypass(std::vector<std::string>& list, const std::vector<std::string>& prefixes);

struct ProxyBypassOptions {
  std::string gsettings = "/usr/bin/gsettings";
  std::function<void(const std::string&)> log;
};

void ConfigureProxyBypass(const std::vector<std::string>& prefixes, const ProxyBypassOptions& opts);

}  // namespace velmora::core
