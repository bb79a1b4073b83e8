#include "app/bridge/halvern/testing/fake_channel_host.h"

#include <algorithm>

#include "app/bridge/halvern/event_wire.h"
#include "qvtime/fake_clock.h"

namespace velmora::bridge::testing {

class FakeChannelHost::Stream final : public channel::StreamHandler {
 public:
  explicit Stream(const std::optional<std::string>& status_on_listen) : status_on_listen_(status_on_listen) {}
  void OnListen(const Value&, channel::EventSink sink) override {
    listens++;
    sink_ = sink;
    if (status_on_listen_) sink_->Send(*status_on_listen_);
  }
  void OnCancel(const Value&) override {
    cancels++;
    sink_.reset();
  }
  bool Send(Value event) const {
    if (!sink_) return false;
    sink_->Send(std::move(event));
    return true;
  }

  int listens = 0;
  int cancels = 0;

 private:
  const std::optional<std::string>& status_on_listen_;
  std::optional<channel::EventSink> sink_;
};

FakeChannelHost::FakeChannelHost()
    : main_(channel::ManualMainQueue::New(halvern::qvtime::FakeClock::New())),
      host_(std::make_shared<channel::ChannelHost>(main_)) {}

FakeChannelHost::~FakeChannelHost() {
  // Held replies would answer "no reply" into a queue nobody drains.
  held_.clear();
}

channel::Window& FakeChannelHost::Open(int64_t token) {
  if (channel::Window* w = host_->Find(token)) return *w;
  channel::Window& w = host_->Open(token);
  channel::Registrar& reg = w.registrar("HalvernPlugin");
  reg.SetMethodHandler(kMethodChannel, [this, token](const channel::MethodCall& c, channel::Reply reply) {
    calls_.push_back({token, c.method, c.arguments});
    Answer(calls_.back(), std::move(reply));
  });
  auto stream = std::make_shared<Stream>(status_on_listen_);
  streams_[token] = stream;
  reg.SetStreamHandler(kEventChannel, stream);
  return w;
}

void FakeChannelHost::Answer(const LoggedCall& call, channel::Reply reply) {
  FakeReply answer = FakeReply::NotImplemented();
  if (auto h = handlers_.find(call.method); h != handlers_.end()) {
    answer = h->second(call);
  } else if (auto s = scripts_.find(call.method); s != scripts_.end() && !s->second.empty()) {
    answer = s->second.front();
    if (s->second.size() > 1) s->second.pop_front();
  }
  if (answer.hold) {
    held_.push_back({call.method, std::move(reply), std::move(answer.result)});
    return;
  }
  reply.Answer(std::move(answer.result));
}

void FakeChannelHost::Script(const std::string& method, std::vector<FakeReply> replies) {
  handlers_.erase(method);
  scripts_[method] = std::deque<FakeReply>(replies.begin(), replies.end());
}

void FakeChannelHost::On(const std::string& method, Handler handler) {
  scripts_.erase(method);
  handlers_[method] = std::move(handler);
}

bool FakeChannelHost::Release(const std::string& method, std::optional<MethodResult> instead) {
  auto it = std::find_if(held_.begin(), held_.end(),
                         [&method](const Held& h) { return method.empty() || h.method == method; });
  if (it == held_.end()) return false;
  Held h = std::move(*it);
  held_.erase(it);
  h.reply.Answer(instead ? std::move(*instead) : std::move(h.result));
  return true;
}

std::vector<LoggedCall> FakeChannelHost::CallsOf(const std::string& method) const {
  std::vector<LoggedCall> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
               [&method](const LoggedCall& c) { return c.method == method; });
  return out;
}

bool FakeChannelHost::Emit(int64_t token, const std::string& text) { return EmitValue(token, text); }

bool FakeChannelHost::EmitValue(int64_t token, Value event) {
  auto it = streams_.find(token);
  return it != streams_.end() && it->second->Send(std::move(event));
}

void FakeChannelHost::EmitAll(const std::string& text) {
  for (const auto& [token, stream] : streams_) stream->Send(text);
}

int FakeChannelHost::listens(int64_t token) const {
  auto it = streams_.find(token);
  return it == streams_.end() ? 0 : it->second->listens;
}

int FakeChannelHost::cancels(int64_t token) const {
  auto it = streams_.find(token);
  return it == streams_.end() ? 0 : it->second->cancels;
}

int FakeChannelHost::listeners() const {
  int n = 0;
  for (const auto& [token, stream] : streams_) n += stream->listens - stream->cancels;
  return n;
}

}  // namespace velmora::bridge::testing
