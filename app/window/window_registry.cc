/*
 * Keeps handlers by window id and by channel name, and routes calls to them through the main
 * queue. Create checks the argument text before the host makes a window; later operations look the
 * window up in the host again, so an id whose window is gone gives false or none. A call copies
 * its handler out of the map and posts it, and errors go back through the same kind of Reply as
 * answers do.
 */
#include "app/window/window_registry.h"

#include <utility>

#include "app/window/window_args.h"

namespace velmora::window {
namespace {

// Runs the handler on a later turn of the GUI thread, so that no caller sees
// its answer before its call has returned.
void Dispatch(const std::shared_ptr<channel::MainQueue>& main, channel::MethodHandler handler,
              channel::MethodCall call, OnReply on_reply) {
  channel::Reply reply(main, std::move(on_reply));
  // The task owns its copies of the handler and the call, so replacing or erasing the map entry
  // before it runs does not affect this call.
  main->Post([handler = std::move(handler), call = std::move(call), reply] { handler(call, reply); });
}

void AnswerError(const std::shared_ptr<channel::MainQueue>& main, OnReply on_reply, std::string code,
                 std::string message) {
  channel::Reply(main, std::move(on_reply)).Error(std::move(code), std::move(message));
}

}  // namespace

WindowRegistry::WindowRegistry(runner::WindowHost& host, std::shared_ptr<channel::MainQueue> main)
    : host_(host), main_(std::move(main)) {}

halvern::Result<int64_t> WindowRegistry::Create(const std::string& arguments) {
  if (!IsKnownWindowType(WindowTypeOf(ParseWindowArgs(arguments)))) {
    return halvern::Error::New("window arguments name no known window type");
  }
  const int64_t id = host_.CreateChild(arguments);
  // The handler is dropped when the widget is destroyed, not when it is merely hidden. The
  // connection captures this and has no context object, so the registry must outlive the child
  // windows.
  if (QWidget* w = host_.WindowOf(id)) {
    QObject::connect(w, &QObject::destroyed, [this, id] { handlers_.erase(id); });
  }
  return id;
}

std::vector<WindowDefinition> WindowRegistry::List() const {
  std::vector<WindowDefinition> out{{0, ""}};
  for (const runner::WindowHost::Child& c : host_.Children()) out.push_back({c.token, c.arguments});
  return out;
}

std::optional<WindowDefinition> WindowRegistry::Definition(int64_t token) const {
  // List() gives a temporary that lives until the loop ends, so the match can be moved out of it.
  for (WindowDefinition& d : List()) {
    if (d.id == token) return std::move(d);
  }
  return std::nullopt;
}

bool WindowRegistry::Show(int64_t id, bool focus) {
  QWidget* w = host_.WindowOf(id);
  if (w == nullptr) return false;
  w->show();
  if (focus) {
    w->raise();
    w->activateWindow();
  }
  return true;
}

bool WindowRegistry::Hide(int64_t id) {
  QWidget* w = host_.WindowOf(id);
  if (w == nullptr) return false;
  w->hide();
  return true;
}

bool WindowRegistry::Close(int64_t id) {
  QWidget* w = host_.WindowOf(id);
  if (w == nullptr) return false;
  w->close();
  return true;
}

bool WindowRegistry::IsVisible(int64_t id) const {
  QWidget* w = host_.WindowOf(id);
  return w != nullptr && w->isVisible();
}

void WindowRegistry::SetMethodHandler(int64_t id, channel::MethodHandler handler) {
  handlers_[id] = std::move(handler);
}

void WindowRegistry::InvokeOnWindow(int64_t id, channel::MethodCall call, OnReply on_reply) {
  const auto it = handlers_.find(id);
  // A handler entry alone is not enough: SetMethodHandler accepts any id, and an entry without a
  // live window is answered as not found.
  if (it == handlers_.end() || host_.WindowOf(id) == nullptr) {
    AnswerError(main_, std::move(on_reply), "window_not_found", "no window " + std::to_string(id));
    return;
  }
  Dispatch(main_, it->second, std::move(call), std::move(on_reply));
}

void WindowChannelHub::SetHandler(const std::string& name, channel::MethodHandler handler) {
  handlers_[name] = std::move(handler);
}

void WindowChannelHub::Invoke(const std::string& name, channel::MethodCall call, OnReply on_reply) {
  const auto it = handlers_.find(name);
  if (it == handlers_.end()) {
    AnswerError(main_, std::move(on_reply), "channel_unavailable", "no handler on " + name);
    return;
  }
  Dispatch(main_, it->second, std::move(call), std::move(on_reply));
}

}  // namespace velmora::window
