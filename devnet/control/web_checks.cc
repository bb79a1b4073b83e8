#include "devnet/control/web_checks.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>

#include "base/hex.h"
#include "base/sprintf.h"
#include "corvcfg/capability.h"
#include "corvcfg/messages.h"
#include "devnet/control/noise_reply.h"
#include "types/wire/codec.h"

namespace halvern::devcontrol {
namespace {

void replyWebClientComplete(http2serve::ResponseWriter& w, const std::string& id) {
  corvcfg::WebClientAuthResponse a;
  a.ID = id;
  a.Complete = true;
  Result<std::string> json = wire::Marshal(a);
  Reply(w, 200, "application/json", json.ok() ? *json : "{}");
}

std::optional<int64_t> parseNodeNumber(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

void WebChecks::Handle(const key::MachinePublic& peer, const Context& ctx, const std::string& path,
                       std::shared_ptr<http2serve::ResponseWriter> w) {
  // /machine/webclient/{init|wait}/<src>/to/<dst>[/<id>]
  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(path).substr(std::string_view("/machine/webclient/").size());
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  const bool init = parts.size() == 4 && parts[0] == "init" && parts[2] == "to";
  const bool wait = parts.size() == 5 && parts[0] == "wait" && parts[2] == "to" && !parts[4].empty();
  const std::optional<int64_t> srcNum = parts.size() >= 4 ? parseNodeNumber(parts[1]) : std::nullopt;
  const std::optional<int64_t> dstNum = parts.size() >= 4 ? parseNodeNumber(parts[3]) : std::nullopt;
  if ((!init && !wait) || !srcNum || !dstNum) return ReplyError(*w, 404, "not found");
  const corvcfg::NodeID src(*srcNum), dst(*dstNum);

  // Only the checked node itself asks, over its own machine's channel.
  Result<NodeRecord> dn = state_.store().NodeByID(dst);
  if (!dn.ok()) return ReplyError(*w, 404, "no such node");
  if (dn->Machine != peer) return ReplyError(*w, 403, "node belongs to another machine");
  Result<NodeRecord> sn = state_.store().NodeByID(src);
  if (!sn.ok()) return ReplyError(*w, 404, "no such source node");
  const bool sameUser = sn->Tags.empty() && dn->Tags.empty() && sn->User == dn->User;
  const bool granted = sn->Attributes.contains(corvcfg::nodecap::Cap(corvcfg::CapabilityName("webui")));
  if (!sameUser && !granted) return ReplyError(*w, 403, "source may not manage this node");

  if (init) {
    uint8_t b[16];
    if (RAND_bytes(b, sizeof b) != 1) return ReplyError(*w, 500, "no randomness");
    const std::string id = HexEncode(std::span<const uint8_t>(b, sizeof b));
    {
      MutexLock lk(mu_);
      checks_[id] = WebClientCheck{src, dst, false};
    }
    corvcfg::WebClientAuthResponse a;
    a.ID = id;
    a.URL = state_.opts().public_url + "/webclient/check/" + id;
    Result<std::string> json = wire::Marshal(a);
    return Reply(*w, 200, "application/json", json.ok() ? *json : "{}");
  }

  const std::string id(parts[4]);
  auto parked = std::make_shared<WebClientWait>(WebClientWait{.w = w, .ctx = ctx});
  {
    MutexLock lk(mu_);
    auto it = checks_.find(id);
    if (it == checks_.end() || it->second.src != src || it->second.dst != dst) {
      return ReplyError(*w, 404, "no such check");
    }
    if (closed_) return ReplyError(*w, 503, "server closing");
    if (!it->second.complete) {
      // Parked: no task waits for the completion.
      it->second.waits.push_back(parked);
      (void)AfterFunc(ctx, state_.Guarded([this, id, weak = std::weak_ptr<WebClientWait>(parked)] {
        std::shared_ptr<WebClientWait> wt = weak.lock();
        if (!wt) return;
        {
          MutexLock lk(mu_);
          if (!UnparkLocked(id, wt)) return;
        }
        ReplyError(*wt->w, 503, "request ended");
      }));
      return;
    }
  }
  replyWebClientComplete(*w, id);
}

bool WebChecks::UnparkLocked(const std::string& id, const std::shared_ptr<WebClientWait>& wait) {
  auto it = checks_.find(id);
  if (it == checks_.end()) return false;
  auto& waits = it->second.waits;
  auto pos = std::find(waits.begin(), waits.end(), wait);
  if (pos == waits.end()) return false;
  waits.erase(pos);
  return true;
}

void WebChecks::Close() {
  std::vector<std::shared_ptr<WebClientWait>> waits;
  {
    MutexLock lk(mu_);
    closed_ = true;
    for (auto& [id, check] : checks_) {
      for (auto& wt : check.waits) waits.push_back(std::move(wt));
      check.waits.clear();
    }
  }
  for (const auto& wt : waits) ReplyError(*wt->w, 503, "server closing");
}

std::pair<int, std::string> WebChecks::CheckPage(const std::string& id) {
  MutexLock lk(mu_);
  auto it = checks_.find(id);
  if (it == checks_.end()) return {404, "unknown identity check\n"};
  if (it->second.complete) return {200, "<html><body><p>This check is complete.</p></body></html>\n"};
  return {200,
          "<html><body><h1>devnet-control identity check</h1>\n"
          "<p>A browser asks to manage node " + std::to_string(it->second.dst.value()) + ".</p>\n"
          "<form method=\"POST\"><label>Login name <input name=\"user\"></label>\n"
          "<button type=\"submit\">Confirm</button></form></body></html>\n"};
}

std::pair<int, std::string> WebChecks::Complete(const std::string& id, const std::string& user) {
  corvcfg::NodeID dst;
  {
    MutexLock lk(mu_);
    auto it = checks_.find(id);
    if (it == checks_.end()) return {404, "unknown identity check\n"};
    dst = it->second.dst;
  }
  if (!user.empty()) {
    Result<NodeRecord> n = state_.store().NodeByID(dst);
    if (!n.ok()) return {404, "no such node\n"};
    Result<UserRecord> u = state_.store().UserByID(n->User);
    if (!u.ok() || !n->Tags.empty() || u->LoginName != user) return {403, "only the node's owner may confirm\n"};
  }
  std::vector<std::shared_ptr<WebClientWait>> waits;
  {
    MutexLock lk(mu_);
    auto it = checks_.find(id);
    if (it == checks_.end()) return {404, "unknown identity check\n"};
    it->second.complete = true;
    waits.swap(it->second.waits);
  }
  for (const auto& wt : waits) replyWebClientComplete(*wt->w, id);
  return {200, "<html><body><p>Confirmed.</p></body></html>\n"};
}

}  // namespace halvern::devcontrol
