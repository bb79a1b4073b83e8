// File: host/channel/channel_host.h
//
// The in-process stand-in for the UI toolkit's engine embedding: one
// `ChannelHost` per process holds a `Window` per UI engine, named by its
// engine token (0 for the main window). A plugin reaches a window through a
// named `Registrar` and serves method channels (a handler answers each call
// through a `Reply`) and event channels (a `StreamHandler` told when the UI
// starts and stops listening, sending through an `EventSink`).
//
// Threads: the window side (opening and closing windows, calls, listening)
// runs on the GUI thread, and so do handlers and every delivery to the UI.
// A Reply and an EventSink may be used from any thread; what they deliver is
// posted to the GUI thread and dropped once the window has closed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "host/channel/main_queue.h"
#include "host/channel/value.h"

namespace velmora::channel {

struct MethodCall {
  std::string method;
  Value arguments;
};

struct MethodResult {
  enum class Kind { kSuccess, kError, kNotImplemented };
  Kind kind = Kind::kNotImplemented;
  Value value;  // kSuccess
  std::string code, message;  // kError
  Value details;  // kError

  static MethodResult Success(Value v) { return {Kind::kSuccess, std::move(v), {}, {}, {}}; }
  static MethodResult Error(std::string code, std::string message, Value details = {}) {
    return {Kind::kError, {}, std::move(code), std::move(message), std::move(details)};
  }
  static MethodResult NotImplemented() { return {}; }
  bool operator==(const MethodResult&) const = default;
};

// The answer to one method call. Copies share one answer: the first answer
// from any copy is delivered, later ones are dropped, and when the last copy
// goes unanswered the call is answered "embedded_error" "no reply", so a UI
// never waits for a handler that forgot it.
class Reply {
 public:
  using Deliver = std::function<void(const MethodResult&)>;
  // deliver runs on main's GUI thread.
  Reply(std::shared_ptr<MainQueue> main, Deliver deliver);

  void Success(Value v) const { Answer(MethodResult::Success(std::move(v))); }
  void Error(std::string code, std::string message, Value details = {}) const {
    Answer(MethodResult::Error(std::move(code), std::move(message), std::move(details)));
  }
  void NotImplemented() const { Answer(MethodResult::NotImplemented()); }
  // False when an answer had been given already (this one is dropped).
  bool Answer(MethodResult r) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using MethodHandler = std::function<void(const MethodCall&, Reply)>;

class Window;

// Sends events to the listener it was made for; once that listener has
// cancelled (or listened anew) or its window has closed, events are dropped.
class EventSink {
 public:
  void Send(Value event) const;

 private:
  friend class Window;
  EventSink(std::shared_ptr<MainQueue> main, std::weak_ptr<Window> window, std::string channel, uint64_t listen)
      : main_(std::move(main)), window_(std::move(window)), channel_(std::move(channel)), listen_(listen) {}

  std::shared_ptr<MainQueue> main_;
  std::weak_ptr<Window> window_;
  std::string channel_;
  uint64_t listen_;
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual void OnListen(const Value& arguments, EventSink sink) = 0;
  virtual void OnCancel(const Value& arguments) = 0;
};

class Registrar {
 public:
  const std::string& name() const { return name_; }
  int64_t token() const;
  void SetMethodHandler(const std::string& channel, MethodHandler handler);
  void SetStreamHandler(const std::string& channel, std::shared_ptr<StreamHandler> handler);

 private:
  friend class Window;
  Registrar(Window& window, std::string name) : window_(window), name_(std::move(name)) {}

  Window& window_;
  const std::string name_;
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  using OnReply = std::function<void(const MethodResult&)>;
  using OnEvent = std::function<void(const Value&)>;

  int64_t token() const { return token_; }
  // The registrar of that name, made on first use.
  Registrar& registrar(std::string_view name);

  // The UI's side. A call to a channel without a handler is answered
  // not-implemented; on_reply always runs later, on the GUI thread.
  void InvokeMethod(const std::string& channel, MethodCall call, OnReply on_reply);
  void Listen(const std::string& channel, Value arguments, OnEvent on_event);
  void Cancel(const std::string& channel, Value arguments);

 private:
  friend class ChannelHost;
  friend class EventSink;
  friend class Registrar;
  struct Stream {
    std::shared_ptr<StreamHandler> handler;
    OnEvent on_event;  // set while listening
    uint64_t listen = 0;  // counts the listens, so a stale sink is told apart
  };
  Window(std::shared_ptr<MainQueue> main, int64_t token) : main_(std::move(main)), token_(token) {}
  // On the GUI thread: hands event to the listener of that listen while the
  // window is open and it still listens.
  void Deliver(const std::string& channel, uint64_t listen, const Value& event);

  const std::shared_ptr<MainQueue> main_;
  const int64_t token_;
  bool open_ = true;
  std::map<std::string, std::unique_ptr<Registrar>, std::less<>> registrars_;
  std::map<std::string, MethodHandler> methods_;
  std::map<std::string, Stream> streams_;
};

class ChannelHost {
 public:
  explicit ChannelHost(std::shared_ptr<MainQueue> main) : main_(std::move(main)) {}

  const std::shared_ptr<MainQueue>& main() const { return main_; }
  // The window of that token, opened on first use.
  Window& Open(int64_t token);
  // The window of that token while it is open, else null.
  Window* Find(int64_t token);
  // Replies and events still on their way to it are dropped.
  void Close(int64_t token);

 private:
  const std::shared_ptr<MainQueue> main_;
  std::map<int64_t, std::shared_ptr<Window>> windows_;
};

}  // namespace velmora::channel
