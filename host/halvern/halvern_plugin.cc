#include "host/halvern/halvern_plugin.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace velmora::core {

std::shared_ptr<HalvernPlugin> HalvernPlugin::Register(channel::Registrar& registrar, Deps deps) {
  deps.logf("velmora: detectBackend -> embedded shared (halvern in-process; helper fd on demand)");
  auto plugin = std::shared_ptr<HalvernPlugin>(new HalvernPlugin(std::move(deps)));
  registrar.SetStreamHandler(kEventChannel, plugin);
  return plugin;
}

void HalvernPlugin::SendEvent(const std::string& doc) {
  if (event_sink_) event_sink_->Send(doc);
}

void HalvernPlugin::OnListen(const channel::Value& arguments, channel::EventSink sink) {
  (void)arguments;
  event_sink_ = std::move(sink);
  const int64_t token = engine_token_;
  std::weak_ptr<HalvernPlugin> weak = weak_from_this();
  // The sinks live in the core's map, so they hold the core weakly.
  auto status = [weak, token, main = deps_.main, lanes = deps_.lanes, routes = deps_.routes,
                 core = std::weak_ptr<EmbeddedQvCore>(deps_.core)](const std::string& doc) {
    main->Post([weak, doc] {
      if (auto p = weak.lock()) p->SendEvent(doc);
    });
    if (token != 0) return;
    lanes->OnWindow(
        0,
        [routes, core, doc] {
          if (auto c = core.lock()) routes->OnStatus(doc, *c);
          return channel::Value();
        },
        [](const channel::Value&) {});
  };
  auto cursor = [weak, main = deps_.main](const std::string& doc) {
    main->Post([weak, doc] {
      if (auto p = weak.lock()) p->SendEvent(doc);
    });
  };
  deps_.core->SetSinks(token, this, std::move(status), std::move(cursor));
  deps_.lanes->Direct(
      [core = deps_.core] {
        core->InstallEngineListeners();
        core->EnqueueEmit(core->Status());
        return channel::Value();
      },
      [](const channel::Value&) {});
}

void HalvernPlugin::OnCancel(const channel::Value& arguments) {
  (void)arguments;
  deps_.core->RemoveSinks(engine_token_, this);
  event_sink_.reset();
}

std::optional<std::string> ExtractJSONString(std::string_view json, std::string_view key) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace velmora::core
