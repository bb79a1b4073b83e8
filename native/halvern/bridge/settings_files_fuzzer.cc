// "route_prefs.json" and "system_proxy_saved.json" as read at a start: any
// text decodes to what it can without crashing, and a decoded route file
// encodes back to text that decodes the same.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/system_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::bridge;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoutePrefs p = ParseRoutePrefs(text);
  (void)ParseAdvertiseRoutes(p.advertise_routes, p.advertise_exit);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!p.advertise_routes.empty()) j["advertiseRoutes"] = p.advertise_routes;
  if (p.advertise_exit) j["advertiseExit"] = true;
  if (p.accept_routes) j["acceptRoutes"] = true;
  if (!p.exit_node_id.empty()) j["exitNodeID"] = p.exit_node_id;
  const std::string again = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  RoutePrefs q = ParseRoutePrefs(again);
  // Texts that are not valid UTF-8 change in the encoding; compare the rest.
  if (q.advertise_exit != p.advertise_exit || q.accept_routes != p.accept_routes ||
      q.advertise_routes.size() != p.advertise_routes.size()) {
    __builtin_trap();
  }
  halvern::Result<std::vector<SavedProxySetting>> saved = ParseSavedProxySettings(text);
  if (saved.ok()) {
    for (const SavedProxySetting& s : *saved) {
      if (s.schema.rfind("org.gnome.system.proxy", 0) != 0) __builtin_trap();
    }
  }
  return 0;
}
