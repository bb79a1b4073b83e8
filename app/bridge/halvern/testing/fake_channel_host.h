// File: app/bridge/halvern/testing/fake_channel_host.h
//
// `FakeChannelHost`: stands in for the engine plugin on a ChannelHost, for
// any window token. Replies are scripted per method and taken in call order
// (the last one repeats); a method without a script answers not-implemented.
// A reply may be held until the test releases it. Every call is logged with
// its token and argument map; events go out to a listening window with
// Emit; listens and cancels are counted per token.
//
// GUI thread only (the test's thread with a ManualMainQueue).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/channel/channel_host.h"
#include "host/channel/main_queue.h"

namespace velmora::bridge::testing {

using channel::MethodResult;
using channel::Value;

// One scripted answer.
struct FakeReply {
  MethodResult result;
  bool hold = false;

  static FakeReply Text(std::string text) { return {MethodResult::Success(std::move(text))}; }
  static FakeReply Null() { return {MethodResult::Success({})}; }
  static FakeReply Of(Value v) { return {MethodResult::Success(std::move(v))}; }
  static FakeReply Error(std::string code, std::string message) {
    return {MethodResult::Error(std::move(code), std::move(message))};
  }
  static FakeReply NotImplemented() { return {MethodResult::NotImplemented()}; }
  // Answered with result once the test calls Release.
  static FakeReply Held(MethodResult result) { return {std::move(result), true}; }
};

struct LoggedCall {
  int64_t token = 0;
  std::string method;
  Value arguments;
};

class FakeChannelHost {
 public:
  // A method's answer made from the call itself (scenarios with state).
  using Handler = std::function<FakeReply(const LoggedCall&)>;

  FakeChannelHost();
  ~FakeChannelHost();

  const std::shared_ptr<channel::ChannelHost>& host() const { return host_; }
  const std::shared_ptr<channel::ManualMainQueue>& main() const { return main_; }
  // Opens the window of token (once) and serves both channels on it.
  channel::Window& Open(int64_t token);
  // Runs the GUI thread's queue until nothing is left.
  void RunPending() { main_->RunPending(); }

  // Replaces method's script.
  void Script(const std::string& method, std::vector<FakeReply> replies);
  void On(const std::string& method, Handler handler);
  // Answers the oldest held reply of method (or of any method when empty),
  // with instead when given; false when none is held.
  bool Release(const std::string& method = "", std::optional<MethodResult> instead = std::nullopt);
  size_t held() const { return held_.size(); }

  const std::vector<LoggedCall>& calls() const { return calls_; }
  // The calls of method, in order.
  std::vector<LoggedCall> CallsOf(const std::string& method) const;

  // Sends text to token's window while it listens; false when it does not.
  bool Emit(int64_t token, const std::string& text);
  bool EmitValue(int64_t token, Value event);
  // Emit to every listening window.
  void EmitAll(const std::string& text);
  // The document a window gets as soon as it listens, as the engine plugin
  // sends the current status; none (the default) sends nothing.
  void SetStatusOnListen(std::optional<std::string> doc) { status_on_listen_ = std::move(doc); }
  int listens(int64_t token) const;
  int cancels(int64_t token) const;
  // Listens minus cancels, over every token.
  int listeners() const;

 private:
  class Stream;
  struct Held {
    std::string method;
    channel::Reply reply;
    MethodResult result;
  };
  void Answer(const LoggedCall& call, channel::Reply reply);

  std::shared_ptr<channel::ManualMainQueue> main_;
  std::shared_ptr<channel::ChannelHost> host_;
  std::map<std::string, std::deque<FakeReply>> scripts_;
  std::map<std::string, Handler> handlers_;
  std::vector<LoggedCall> calls_;
  std::deque<Held> held_;
  std::map<int64_t, std::shared_ptr<Stream>> streams_;
  std::optional<std::string> status_on_listen_;
};

}  // namespace velmora::bridge::testing
