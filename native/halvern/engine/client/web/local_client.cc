// The engine's local API client behind the web client's interface.
#include "client/web/local_client.h"

#include "base/sprintf.h"
#include "client/local/local.h"

namespace halvern::web {
namespace {

// Adapts the engine's local API client to the web client's interfaces, mostly by passing each call
// and its result straight through. NewLocalClient wraps the engine client, and WatchIPNBus wraps
// the stream it gets in an engineWatcher, so callers see only the abstract types.
// StartLoginInteractive differs in building its own HTTP request and judging the reply. Each
// wrapper shares ownership of what it wraps, and a watcher holds its stream, not the client.
class engineWatcher final : public BusWatcher {
 public:
  explicit engineWatcher(std::shared_ptr<local::IPNBusWatcher> w) : w_(std::move(w)) {}
  Result<ipn::Notify> Next() override { return w_->Next(); }
  Error Close() override { return w_->Close(); }

 private:
  const std::shared_ptr<local::IPNBusWatcher> w_;
};

// Keeps no state beyond the client pointer, which must not be null because the methods use it
// without a test.
class engineLocalClient final : public LocalClient {
 public:
  explicit engineLocalClient(std::shared_ptr<local::Client> lc) : lc_(std::move(lc)) {}

  Result<apitype::WhoIsResponse> WhoIs(const Context& ctx, std::string_view remote_addr) override {
    return lc_->WhoIs(ctx, remote_addr);
  }
  Result<ipnstate::Status> status(const Context& ctx, std::string_view query) override {
    return lc_->status(ctx, query);
  }
  Result<ipn::Prefs> GetPrefs(const Context& ctx) override { return lc_->GetPrefs(ctx); }
  Result<ipn::Prefs> EditPrefs(const Context& ctx, const ipn::MaskedPrefs& mp) override {
    return lc_->EditPrefs(ctx, mp);
  }
  Error Start(const Context& ctx, const ipn::Options& opts) override { return lc_->Start(ctx, opts); }
  Result<std::pair<ipn::LoginProfile, std::vector<ipn::LoginProfile>>> ProfileStatus(const Context& ctx) override {
    return lc_->ProfileStatus(ctx);
  }
  Result<std::vector<corvcfg::FilterRule>> DebugPacketFilterRules(const Context& ctx) override {
    return lc_->DebugPacketFilterRules(ctx);
  }
  Result<corvcfg::ClientVersion> CheckUpdate(const Context& ctx) override { return lc_->CheckUpdate(ctx); }
  Error IncrementCounter(const Context& ctx, std::string_view name, int64_t delta) override {
    return lc_->IncrementCounter(ctx, name, delta);
  }
  Result<std::shared_ptr<BusWatcher>> WatchIPNBus(const Context& ctx, ipn::NotifyWatchOpt mask) override {
    Result<std::shared_ptr<local::IPNBusWatcher>> w = lc_->WatchIPNBus(ctx, mask);
    // The two Result types differ, so the error is taken out and returned afresh; a watcher is
    // built only on success.
    if (!w.ok()) return w.error();
    return std::shared_ptr<BusWatcher>(std::make_shared<engineWatcher>(std::move(*w)));
  }
  Error StartLoginInteractive(const Context& ctx) override {
    Result<httpclient::Request> req =
        httpclient::NewRequest(ctx, "POST", "http://local-corvaned.sock/localapi/v0/login-interactive");
    if (!req.ok()) return req.error();
    Result<httpclient::Response> res = lc_->DoLocalRequest(std::move(*req));
    if (!res.ok()) return res.error();
    // The body is read only to explain a failure. If reading fails, the message just has empty
    // text, and a 204 still counts as success.
    Result<std::string> body = httpclient::ReadAll(*res->body, 64 << 10);
    // Any status but 204 is an error, even another success code such as 200.
    if (res->status_code != 204) return Errorf("%v: %s", res->status, body.ok() ? *body : std::string());
    return Error();
  }
  Result<httpclient::Response> DoLocalRequest(httpclient::Request req) override {
    return lc_->DoLocalRequest(std::move(req));
  }

 private:
  const std::shared_ptr<local::Client> lc_;
};

}  // namespace

// The returned object keeps lc alive for as long as it lives.
std::shared_ptr<LocalClient> NewLocalClient(std::shared_ptr<local::Client> lc) {
  return std::make_shared<engineLocalClient>(std::move(lc));
}

}  // namespace halvern::web
