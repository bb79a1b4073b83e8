/*
 * Carries UI calls to plugin handlers and brings replies and events back through the main queue.
 * InvokeMethod wraps the UI's callback in a Reply and runs the handler inside the call; the answer
 * is posted, and the window is checked again when that post runs. Listen numbers each
 * subscription, and Deliver compares the number an event carries with the current one. The
 * window's maps, open_ and counters have no lock, so they are touched on the GUI thread only,
 * while Reply and EventSink post from wherever they are used.
 */
#include "host/channel/channel_host.h"

#include <atomic>
#include <utility>

namespace velmora::channel {

struct Reply::State {
  State(std::shared_ptr<MainQueue> m, Deliver d) : main(std::move(m)), deliver(std::move(d)) {}
  ~State() {
    // The last copy may go on a worker thread, so this fallback is posted like a normal answer.
    if (!answered.load()) Answer(MethodResult::Error("embedded_error", "no reply"));
  }
  bool Answer(MethodResult r) {
    // Reads and sets in one step: of two threads answering at once, exactly one sees false and
    // posts.
    if (answered.exchange(true)) return false;
    // deliver is copied because the task may run after this State is gone.
    main->Post([deliver = deliver, r = std::move(r)] { deliver(r); });
    return true;
  }

  const std::shared_ptr<MainQueue> main;
  const Deliver deliver;
  std::atomic<bool> answered{false};
};

Reply::Reply(std::shared_ptr<MainQueue> main, Deliver deliver)
    : state_(std::make_shared<State>(std::move(main), std::move(deliver))) {}

bool Reply::Answer(MethodResult r) const { return state_->Answer(std::move(r)); }

void EventSink::Send(Value event) const {
  main_->Post([window = window_, channel = channel_, listen = listen_, event = std::move(event)] {
    if (auto w = window.lock()) w->Deliver(channel, listen, event);
  });
}

int64_t Registrar::token() const { return window_.token(); }

void Registrar::SetMethodHandler(const std::string& channel, MethodHandler handler) {
  window_.methods_[channel] = std::move(handler);
}

void Registrar::SetStreamHandler(const std::string& channel, std::shared_ptr<StreamHandler> handler) {
  window_.streams_[channel].handler = std::move(handler);
}

Registrar& Window::registrar(std::string_view name) {
  auto it = registrars_.find(name);
  if (it == registrars_.end()) {
    // The private constructor rules out make_unique. Registrars are never erased, so the reference
    // returned stays good for the window's life.
    auto r = std::unique_ptr<Registrar>(new Registrar(*this, std::string(name)));
    it = registrars_.emplace(std::string(name), std::move(r)).first;
  }
  return *it->second;
}

void Window::InvokeMethod(const std::string& channel, MethodCall call, OnReply on_reply) {
  Reply reply(main_, [weak = weak_from_this(), on_reply = std::move(on_reply)](const MethodResult& r) {
    auto w = weak.lock();
    // A locked pointer is not enough: Close clears open_ first, so a window still held by a
    // running delivery counts as closed.
    if (w && w->open_) on_reply(r);
  });
  auto it = methods_.find(channel);
  if (it == methods_.end()) {
    reply.NotImplemented();
    return;
  }
  // A copy, so a handler that replaces itself keeps running.
  MethodHandler handler = it->second;
  handler(call, std::move(reply));
}

void Window::Listen(const std::string& channel, Value arguments, OnEvent on_event) {
  auto it = streams_.find(channel);
  if (it == streams_.end() || !it->second.handler) return;
  Stream& s = it->second;
  s.on_event = std::move(on_event);
  // Counted before OnListen, so a sink used inside it already matches. The first listen is 1 and
  // the next 2, after which events marked 1 are dropped.
  s.listen++;
  auto handler = s.handler;
  handler->OnListen(arguments, EventSink(main_, weak_from_this(), channel, s.listen));
}

void Window::Cancel(const std::string& channel, Value arguments) {
  auto it = streams_.find(channel);
  if (it == streams_.end() || !it->second.on_event) return;
  // Cleared before the handler is told, so a Cancel made from within OnCancel returns early.
  it->second.on_event = nullptr;
  auto handler = it->second.handler;
  handler->OnCancel(arguments);
}

void Window::Deliver(const std::string& channel, uint64_t listen, const Value& event) {
  if (!open_) return;
  auto it = streams_.find(channel);
  if (it == streams_.end() || it->second.listen != listen || !it->second.on_event) return;
  // A copy, so a callback that cancels or listens anew does not destroy the function it is running
  // in.
  OnEvent on_event = it->second.on_event;
  on_event(event);
}

Window& ChannelHost::Open(int64_t token) {
  auto& w = windows_[token];
  if (!w) w = std::shared_ptr<Window>(new Window(main_, token));
  return *w;
}

Window* ChannelHost::Find(int64_t token) {
  auto it = windows_.find(token);
  return it == windows_.end() ? nullptr : it->second.get();
}

void ChannelHost::Close(int64_t token) {
  auto it = windows_.find(token);
  if (it == windows_.end()) return;
  it->second->open_ = false;
  windows_.erase(it);
}

}  // namespace velmora::channel
