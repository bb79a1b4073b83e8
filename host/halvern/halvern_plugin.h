// File: host/halvern/halvern_plugin.h
//
// `HalvernPlugin`: one window engine's way to the engine core. It serves the
// event channel "velmora/halvern/events" (status documents, viewer lists and
// cursor events, each one JSON text) and holds the window engine's token,
// under which its event sinks are registered with the core. The method
// channel "velmora/halvern" is served by the dispatcher over this plugin.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/channel/channel_host.h"
#include "host/channel/lanes.h"
#include "host/halvern/embedded_qv_core.h"
#include "host/halvern/route_manager.h"
#include "types/logger/logger.h"

namespace velmora::core {

inline constexpr const char* kRegistrarName = "HalvernPlugin";
inline constexpr const char* kMethodChannel = "velmora/halvern";
inline constexpr const char* kEventChannel = "velmora/halvern/events";

class HalvernPlugin final : public channel::StreamHandler, public std::enable_shared_from_this<HalvernPlugin> {
 public:
  struct Deps {
    std::shared_ptr<EmbeddedQvCore> core;
    std::shared_ptr<channel::MainQueue> main;
    std::shared_ptr<channel::Lanes> lanes;
    std::shared_ptr<RouteManager> routes;
    halvern::logger::Logf logf;
    // The window engine's texture registry; null for a window that shows no
    // remote desktop.
    std::shared_ptr<texture::TextureRegistry> textures;
  };
  // Makes the window engine's instance and serves its event channel; makes
  // no engine call.
  static std::shared_ptr<HalvernPlugin> Register(channel::Registrar& registrar, Deps deps);

  // The window engine's token; 0 until the window attaches itself with its
  // own. GUI thread only.
  int64_t engine_token() const { return engine_token_; }
  void set_engine_token(int64_t token) { engine_token_ = token; }
  const std::shared_ptr<texture::TextureRegistry>& textures() const { return deps_.textures; }

  // The event channel, on the GUI thread. A listen registers this instance's
  // sinks under its token at that moment; its engine steps (the listeners'
  // installation and the current status, which enters the coalescer so that
  // it never overtakes a newer document) run on the direct lane.
  void OnListen(const channel::Value& arguments, channel::EventSink sink) override;
  void OnCancel(const channel::Value& arguments) override;

 private:
  explicit HalvernPlugin(Deps deps) : deps_(std::move(deps)) {}
  // On the GUI thread: to the UI, if it listens.
  void SendEvent(const std::string& doc);

  const Deps deps_;
  int64_t engine_token_ = 0;
  std::optional<channel::EventSink> event_sink_;
};

// The non-empty string under key of a JSON object; nothing for anything else.
std::optional<std::string> ExtractJSONString(std::string_view json, std::string_view key);

}  // namespace velmora::core
