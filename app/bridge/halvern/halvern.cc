#include "app/bridge/halvern/halvern.h"

#include <map>

namespace velmora::bridge {

using channel::Map;
using channel::Value;
using halvern::Error;
using halvern::Result;

namespace {

struct Registry {
  std::shared_ptr<channel::ChannelHost> host;
  std::string control_url;
  std::map<int64_t, std::unique_ptr<Halvern>> instances;
};

Registry& Instances() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void Halvern::Attach(std::shared_ptr<channel::ChannelHost> host, std::string control_url) {
  Registry& r = Instances();
  r.instances.clear();
  r.host = std::move(host);
  r.control_url = std::move(control_url);
}

Halvern& Halvern::instance(int64_t token) {
  Registry& r = Instances();
  HV_CHECK(r.host != nullptr, "Halvern::instance before Halvern::Attach");
  std::unique_ptr<Halvern>& h = r.instances[token];
  if (!h) h = std::make_unique<Halvern>(r.host, token, r.control_url);
  return *h;
}

void Halvern::Release(int64_t token) { Instances().instances.erase(token); }

Halvern::Halvern(std::shared_ptr<channel::ChannelHost> host, int64_t token, std::string control_url)
    : host_(std::move(host)),
      token_(token),
      control_url_(std::move(control_url)),
      wire_(std::make_shared<EventWire>(host_, token)) {}

void Halvern::Invoke(std::string method, Value args, OnReply on_reply) {
  channel::Window* w = host_->Find(token_);
  if (!w) {
    host_->main()->Post(
        [on_reply = std::move(on_reply)] { on_reply(MethodResult::Error("embedded_error", "window closed")); });
    return;
  }
  w->InvokeMethod(kMethodChannel, {std::move(method), std::move(args)}, std::move(on_reply));
}

void Halvern::Later(QObject* ctx, std::function<void()> fn) { host_->main()->Post(Guarded(ctx, std::move(fn))); }

void Halvern::Outcome(std::string method, Value args, QObject* ctx, Done<MaybeText> done) {
  Run<MaybeText>(std::move(method), std::move(args), ctx, std::move(done), &OutcomeReply);
}

void Halvern::NoResultCall(std::string method, Value args, QObject* ctx, DoneError done) {
  Invoke(method, std::move(args),
         Guarded(ctx, [method, done = std::move(done)](const MethodResult& r) { done(NoResult(r, method)); }));
}

void Halvern::OkCall(std::string method, Value args, QObject* ctx, Done<bool> done) {
  Run<bool>(std::move(method), std::move(args), ctx, std::move(done), &OkReply);
}

void Halvern::IgnoreAll(std::string method, Value args, QObject* ctx, Then done) {
  Invoke(std::move(method), std::move(args), Guarded(ctx, [done = std::move(done)](const MethodResult&) { done(); }));
}

void Halvern::up(std::string authKey, std::string hostname, bool useSystemTun, QObject* ctx, DoneError done) {
  NoResultCall("up",
               Map{{"controlURL", control_url_},
                   {"authKey", std::move(authKey)},
                   {"hostname", std::move(hostname)},
                   {"useSystemTun", useSystemTun}},
               ctx, std::move(done));
}

void Halvern::down(QObject* ctx, DoneError done) { NoResultCall("down", {}, ctx, std::move(done)); }

void Halvern::status(QObject* ctx, Done<TunnelStatus> done) {
  // Unlike other documents, a null reply is the default status, not "{}".
  Run<TunnelStatus>("status", {}, ctx, std::move(done),
                    [](const MethodResult& r, std::string_view m) -> Result<TunnelStatus> {
                      HV_ASSIGN_OR_RETURN(std::string text, ReplyText(r, m, ""));
                      if (text.empty()) return TunnelStatus{};
                      return TunnelStatus::fromJson(text);
                    });
}

void Halvern::selfStatus(QObject* ctx, Done<SelfStatus> done) {
  Document<SelfStatus>("selfStatus", {}, ctx, std::move(done), &SelfStatus::fromJson);
}

void Halvern::peers(QObject* ctx, Done<std::vector<PeerInfo>> done) {
  Run<std::vector<PeerInfo>>("peers", {}, ctx, std::move(done), [](const MethodResult& r, std::string_view m) {
    return ListReply<PeerInfo>(r, m, &PeerInfo::fromMap);
  });
}

void Halvern::logout(QObject* ctx, Done<MaybeText> done) { Outcome("logout", {}, ctx, std::move(done)); }

void Halvern::Quiet(std::string method, QObject* ctx, Done<std::string> done) {
  Run<std::string>(std::move(method), {}, ctx, std::move(done),
                   [](const MethodResult& r, std::string_view) -> Result<std::string> { return QuietReply(r); });
}

void Halvern::deviceId(QObject* ctx, Done<std::string> done) { Quiet("deviceId", ctx, std::move(done)); }

void Halvern::deviceName(QObject* ctx, Done<std::string> done) { Quiet("deviceName", ctx, std::move(done)); }

void Halvern::performUpdate(std::string stagingAppPath, QObject* ctx, DoneError done) {
  NoResultCall("performUpdate", Map{{"stagingAppPath", std::move(stagingAppPath)}}, ctx, std::move(done));
}

Subscription Halvern::statusStream(StreamHandler<TunnelStatus> handler) {
  return Stream<TunnelStatus>(EventKind::kStatus, std::move(handler), &TunnelStatus::fromJson);
}

}  // namespace velmora::bridge
