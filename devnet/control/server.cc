#include "devnet/control/server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <tuple>

#include "base/hex.h"
#include "base/sprintf.h"
#include "corvcfg/messages.h"
#include "net/netio/forwarding_conn.h"
#include "types/wire/codec.h"
#include "runtime/waitgroup.h"
#include "util/zstdframe/zstdframe.h"

namespace halvern::devcontrol {
namespace {

// Clients older than this speak no Noise and read the bare legacy key.
constexpr int kMinNoiseVersion = 28;
constexpr Duration kLoginTTL = 1 * kHour;
// Pending logins a machine holds; a new one drops its oldest.
constexpr size_t kMaxLoginsPerMachine = 4;
constexpr std::string_view kEarlyPayloadMagic("\xff\xff\xffQV", 5);

std::string RandomHex(size_t n) {
  std::vector<uint8_t> b(n);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return HexEncode(b);
}

// The Noise connection as the HTTP/2 server sees it: its remote address
// names the entry of the connection table, so a handler knows which
// machine key the request came over.
class TaggedConn final : public netio::ForwardingConn {
 public:
  TaggedConn(std::shared_ptr<netio::Conn> c, std::string tag) : ForwardingConn(std::move(c)), tag_(std::move(tag)) {}
  netio::Addr RemoteAddr() const override { return {.network = "noise", .name = tag_}; }

 private:
  const std::string tag_;
};

Result<std::string> ReadBody(httpapi::Body& body, size_t max) {
  std::string out;
  uint8_t buf[16 << 10];
  for (;;) {
    Result<size_t> n = body.Read(buf);
    if (!n.ok()) {
      if (Is(n.error(), netio::ErrEOF())) return out;
      return n.error();
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
    if (out.size() > max) return Error::New("request body too large");
  }
}

void Reply(http2serve::ResponseWriter& w, int status, std::string_view content_type, std::string_view body) {
  httpapi::Header h;
  if (!content_type.empty()) h.Set("Content-Type", std::string(content_type));
  (void)w.WriteHeader(status, h);
  if (!body.empty()) (void)w.Write(body);
  (void)w.End();
}

void ReplyError(http2serve::ResponseWriter& w, int status, std::string_view msg) {
  Reply(w, status, "text/plain; charset=utf-8", std::string(msg) + "\n");
}

template <typename T>
void ReplyJSON(http2serve::ResponseWriter& w, const T& v) {
  Result<std::string> json = wire::Marshal(v);
  if (!json.ok()) return ReplyError(w, 500, "encoding the answer failed");
  Reply(w, 200, "application/json", *json);
}

ScriptRequest ScriptRequestFor(const httpapi::Request& req, const key::MachinePublic& peer, const std::string& body) {
  ScriptRequest r;
  r.method = req.method;
  r.path = req.path;
  r.node_key = req.header.Get("Qv-Lb");
  r.machine_key = peer.String();
  for (std::string_view name : {"Content-Type", "Qv-Lb", "User-Agent"}) {
    for (const std::string& v : req.header.Values(name)) r.headers.emplace_back(std::string(name), v);
  }
  r.body = body;
  return r;
}

// Keys that expire with time reach the peers' maps within this.
constexpr Duration kExpiryCheckInterval = kSecond;

bool Expired(const NodeRecord& n, Time now) { return !n.KeyExpiry.IsZero() && n.KeyExpiry.Before(now); }

// Equal in every field a peer's record shows.
bool SameRecord(const NodeRecord& a, const NodeRecord& b) {
  const bool same_hostinfo =
      a.Hostinfo.has_value() == b.Hostinfo.has_value() && (!a.Hostinfo || a.Hostinfo->Equal(*b.Hostinfo));
  return same_hostinfo && a.ID == b.ID && a.StableID == b.StableID && a.User == b.User && a.Machine == b.Machine &&
         a.NodeKey == b.NodeKey && a.DiscoKey == b.DiscoKey && a.KeyExpiry == b.KeyExpiry &&
         a.KeySignature == b.KeySignature && a.Host == b.Host && a.IPv4 == b.IPv4 && a.IPv6 == b.IPv6 &&
         a.Endpoints == b.Endpoints && a.Tags == b.Tags && a.Attributes == b.Attributes && a.Cap == b.Cap &&
         a.MachineAuthorized == b.MachineAuthorized && a.Created == b.Created && a.LastSeen == b.LastSeen;
}

// Keep-alive wheel: up to 64 slots, ticks no closer than 10 ms.
size_t WheelSlots(Duration keepalive) {
  return static_cast<size_t>(std::clamp<int64_t>(keepalive / (10 * kMillisecond), 1, 64));
}

// Below this many writes a broadcast writes them itself; above, the writer
// tasks take shares of at least this size.
constexpr size_t kWritesPerShare = 64;

size_t WriterCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? cores - 1 : 0;
}

}  // namespace

// A poll's messages go out on its HTTP/2 stream.
class WriterSink final : public MapSink {
 public:
  explicit WriterSink(std::shared_ptr<http2serve::ResponseWriter> w) : w_(std::move(w)) {}
  Error Write(const std::shared_ptr<const std::string>& framed) override { return w_->Write(*framed); }
  void End() override { (void)w_->End(); }

 private:
  const std::shared_ptr<http2serve::ResponseWriter> w_;
};

struct Server::Poll {
  corvcfg::NodeID node;
  std::shared_ptr<MapSink> sink;
  Mutex mu;
  bool ended HV_GUARDED_BY(mu) = false;
  size_t slot = 0;  // in the keep-alive wheel; guarded by the server's fan_mu_
  std::function<bool()> stop_watch;  // set once, before the poll is in the table
  // The request's context lives only as long as someone holds it; held here
  // so that its end (the node went away) reaches stop_watch's callback.
  Context ctx;
};

struct Server::Followup {
  std::shared_ptr<http2serve::ResponseWriter> w;
  corvcfg::RegisterRequest req;
  key::MachinePublic peer;
  std::string url;
  std::shared_ptr<qvtime::TimerController> timer;
  std::atomic<bool> answered{false};
};

namespace {

// Every peer's map carries it, and each change of it goes to every peer.
Error CheckHostinfoSize(const std::optional<corvcfg::Hostinfo>& hi) {
  if (!hi) return Error();
  const size_t n = wire::Marshal(*hi).value_or("").size();
  if (n > kMaxHostinfoBytes) return Errorf("Hostinfo of %d bytes, at most %d", n, kMaxHostinfoBytes);
  return Error();
}

}  // namespace

Result<corvcfg::RegisterRequest> ParseRegisterBody(std::string_view body) {
  corvcfg::RegisterRequest req;
  if (Error err = wire::Unmarshal(body, &req)) return Errorf("bad register request: %v", err);
  if (req.NodeKey.IsZero()) return Error::New("bad register request: no node key");
  if (Error err = CheckHostinfoSize(req.Hostinfo)) return Errorf("bad register request: %v", err);
  return req;
}

Result<corvcfg::MapRequest> ParseMapBody(std::string_view body) {
  corvcfg::MapRequest req;
  if (Error err = wire::Unmarshal(body, &req)) return Errorf("bad map request: %v", err);
  if (req.NodeKey.IsZero()) return Error::New("bad map request: no node key");
  const size_t eps = req.Endpoints ? req.Endpoints->size() : 0;
  if (eps > kMaxEndpoints) return Errorf("bad map request: %d endpoints, at most %d", eps, kMaxEndpoints);
  if (req.EndpointTypes && !req.EndpointTypes->empty() && req.EndpointTypes->size() != eps) {
    return Error::New("bad map request: endpoint types do not match the endpoints");
  }
  if (Error err = CheckHostinfoSize(req.Hostinfo)) return Errorf("bad map request: %v", err);
  return req;
}

std::string Server::FrameMessage(std::string_view json) {
  std::string frame;
  zstdframe::AppendEncode(frame, json, {zstdframe::EncoderLevel{1}});
  std::string out(4, '\0');
  const uint32_t n = static_cast<uint32_t>(frame.size());
  for (int i = 0; i < 4; i++) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + frame;
}

Result<std::unique_ptr<Server>> Server::New(Store& store, ServerOptions opts) {
  HV_ASSIGN_OR_RETURN(ServerKeys keys, store.LoadOrCreateServerKeys());
  return std::unique_ptr<Server>(new Server(store, std::move(opts), std::move(keys)));
}

Server::Server(Store& store, ServerOptions opts, ServerKeys keys)
    : store_(store),
      opts_(std::move(opts)),
      keys_(std::move(keys)),
      clock_(opts_.clock ? opts_.clock : std::make_shared<qvtime::StdClock>()),
      logf_(opts_.logf ? opts_.logf : logger::Discard),
      script_(opts_.script ? opts_.script : std::make_shared<Script>()),
      wheel_tick_(opts_.keepalive / static_cast<int64_t>(WheelSlots(opts_.keepalive))),
      writers_(WriterCount()),
      writer_pool_({.name = "devnet-writer", .max_workers = std::max<size_t>(writers_, 1)}),
      h2_([this](http2serve::Request r, std::shared_ptr<http2serve::ResponseWriter> w) {
        std::optional<ConnInfo> conn;
        {
          MutexLock lk(mu_);
          if (auto it = conns_.find(r.remote_addr); it != conns_.end()) conn = it->second;
        }
        if (!conn) return ReplyError(*w, 500, "unknown connection");
        HandleNoise(*conn, std::move(r), std::move(w));
      },
          // Most sessions sit idle in a long poll: small request windows
          // and no header tables keep them cheap.
          http2serve::Options{.initial_window_bytes = 16 << 10,
                              .header_table_bytes = 0,
                              .response_queue_bytes = opts_.stream_queue_bytes,
                              .settings_timeout = opts_.idle_timeout,
                              .idle_timeout = opts_.idle_timeout}) {
  {
    MutexLock lk(policy_mu_);
    policy_ = opts_.policy ? opts_.policy : Policy::AllowAll();
  }
  {
    WriterLock lk(fan_mu_);
    wheel_.resize(WheelSlots(opts_.keepalive));
  }
  // Each tick resets the member holding its timer, so a timer is armed only
  // once stored: made far off, then reset.
  constexpr Duration kNotYet = 24 * kHour;
  keepalive_timer_ = clock_->AfterFunc(kNotYet, Guarded([this] { KeepAliveTick(); }));
  keepalive_timer_->Reset(wheel_tick_);
  expiry_checked_ = clock_->Now();
  expiry_timer_ = clock_->AfterFunc(kNotYet, Guarded([this] { ExpiryTick(); }));
  expiry_timer_->Reset(kExpiryCheckInterval);
  if (opts_.ephemeral_timeout > Duration{}) {
    reap_timer_ = clock_->AfterFunc(kNotYet, Guarded([this] { ReapEphemeral(); }));
    reap_timer_->Reset(std::min<Duration>(opts_.ephemeral_timeout, 10 * kSecond));
  }
}

Server::~Server() { Close(); }

std::function<void()> Server::Guarded(std::function<void()> fn) const {
  return [gate = gate_, fn = std::move(fn)] {
    {
      MutexLock lk(gate->mu);
      if (gate->closed) return;
      gate->running++;
    }
    fn();
    MutexLock lk(gate->mu);
    if (--gate->running == 0) gate->cv.SignalAll();
  };
}

void Server::Close() {
  std::vector<std::shared_ptr<Poll>> polls;
  {
    MutexLock lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  {
    MutexLock lk(gate_->mu);
    gate_->closed = true;
  }
  keepalive_timer_->Stop();
  expiry_timer_->Stop();
  {
    MutexLock lk(batch_mu_);
    batch_closed_ = true;
    if (batch_timer_) batch_timer_->Stop();
  }
  if (reap_timer_) reap_timer_->Stop();
  {
    MutexLock lk(pace_mu_);
    for (auto& [id, p] : hostinfo_pace_) {
      if (p.timer) p.timer->Stop();
    }
  }
  {
    WriterLock lk(fan_mu_);
    for (auto& [id, p] : polls_) polls.push_back(p);
    polls_.clear();
    for (auto& slot : wheel_) slot.clear();
  }
  for (auto& p : polls) {
    if (p->stop_watch) p->stop_watch();
    MutexLock lk(p->mu);
    p->ended = true;
    p->sink->End();
  }
  std::vector<std::shared_ptr<Followup>> followups;
  {
    MutexLock lk(mu_);
    for (auto& [k, f] : followups_) followups.push_back(f);
    followups_.clear();
    for (auto& w : silent_) (void)w->End();
    silent_.clear();
  }
  for (auto& f : followups) {
    f->timer->Stop();
    if (!f->answered.exchange(true)) ReplyError(*f->w, 503, "server closing");
  }
  CloseWebClientWaits();
  h2_.Close();
  {
    MutexLock lk(mu_);
    c2n_cv_.SignalAll();
  }
  MutexLock lk(gate_->mu);
  while (gate_->running > 0) gate_->cv.Wait(gate_->mu);
}

std::string Server::KeyAnswer(int version) const {
  if (version < kMinNoiseVersion) return HexEncode(keys_.Legacy.Public().UntypedBytes());
  corvcfg::OverTLSPublicKeyResponse r{.LegacyPublicKey = keys_.Legacy.Public(), .PublicKey = keys_.Noise.Public()};
  return *wire::Marshal(r);
}

void Server::ServeNoise(std::shared_ptr<netio::Conn> conn, const key::MachinePublic& peer, bool early_payload) {
  if (opts_.early_payload && early_payload) {
    corvcfg::EarlyNoise e;
    (void)e.NodeKeyChallenge.UnmarshalText("chalpub:" + RandomHex(32));
    const std::string json = *wire::Marshal(e);
    std::string out(kEarlyPayloadMagic);
    const uint32_t n = static_cast<uint32_t>(json.size());
    for (int i = 3; i >= 0; i--) out += static_cast<char>((n >> (8 * i)) & 0xff);
    out += json;
    if (!conn->Write(out).ok()) {
      (void)conn->Close();
      return;
    }
  }
  std::string tag;
  {
    MutexLock lk(mu_);
    if (closed_) {
      (void)conn->Close();
      return;
    }
    tag = Sprintf("noise-%d", ++next_conn_);
    conns_[tag] = ConnInfo{peer, conn};
  }
  h2_.ServeConn(std::make_shared<TaggedConn>(conn, tag));
  MutexLock lk(mu_);
  conns_.erase(tag);
}

void Server::HandleNoise(const ConnInfo& conn, http2serve::Request req, std::shared_ptr<http2serve::ResponseWriter> w) {
  const key::MachinePublic& peer = conn.peer;
  Result<std::string> body = ReadBody(*req.body, 1 << 20);
  if (!body.ok()) return ReplyError(*w, 413, "request body too large");
  std::string fields;
  if (std::optional<ScriptMatch> m = script_->Match(ScriptRequestFor(req, peer, *body))) {
    const ScriptAction& a = m->action;
    switch (a.type) {
      case ActionType::kStatus: {
        httpapi::Header h;
        for (const auto& [k, v] : a.headers) h.Add(k, v);
        (void)w->WriteHeader(a.status, h);
        if (!a.body.empty()) (void)w->Write(a.body);
        (void)w->End();
        return;
      }
      case ActionType::kSilent: {
        MutexLock lk(mu_);
        silent_.push_back(std::move(w));
        return;
      }
      case ActionType::kClose:
        (void)conn.conn->Close();
        return;
      case ActionType::kRaw: {
        (void)w->WriteHeader(200);
        (void)w->Write(a.raw_bytes);
        if (!a.hold) {
          (void)w->End();
          return;
        }
        MutexLock lk(mu_);
        silent_.push_back(std::move(w));
        return;
      }
      case ActionType::kMap:
      case ActionType::kRegister:
        fields = a.fields_json;
        break;
      default:
        break;
    }
  }
  if (req.method == "POST" && req.path == "/machine/register") return HandleRegister(peer, *body, std::move(w), fields);
  if (req.method == "POST" && req.path == "/machine/map") return HandleMap(peer, req.ctx, *body, std::move(w), fields);
  if (req.path.starts_with("/machine/qka/")) return HandleQKA(peer, req.path, *body, std::move(w));
  if (req.method == "POST" && req.path == "/machine/set-dns") return HandleSetDNS(peer, *body, std::move(w));
  if (req.method == "POST" && req.path.starts_with("/c2n/")) {
    MutexLock lk(mu_);
    auto it = c2n_.find(req.path.substr(5));
    if (it == c2n_.end()) return ReplyError(*w, 404, "no such c2n request");
    if (it->second->machine != peer) return ReplyError(*w, 403, "c2n request of another machine");
    if (!it->second->answer) it->second->answer = *body;
    c2n_cv_.SignalAll();
    return Reply(*w, 200, "", "");
  }
  if (req.method == "POST" && req.path.starts_with("/machine/webclient/")) {
    return HandleWebClient(peer, req.ctx, req.path, std::move(w));
  }
  if (req.method == "PATCH" && req.path == "/machine/set-device-attr") {
    return HandleSetDeviceAttr(peer, *body, std::move(w));
  }
  ReplyError(*w, 404, "not found");
}

Result<NodeRecord> Server::BoundNode(const key::MachinePublic& peer, const key::NodePublic& node_key, int* status) {
  Result<NodeRecord> n = store_.NodeByNodeKey(node_key);
  if (!n.ok()) {
    *status = Is(n.error(), ErrNotFound()) ? 401 : 500;
    return n.error();
  }
  if (n->Machine != peer) {
    *status = 403;
    return Error::New("node key belongs to another machine");
  }
  return n;
}

Result<corvcfg::RegisterResponse> Server::Accepted(const NodeRecord& n) {
  HV_ASSIGN_OR_RETURN(UserRecord u, store_.UserByID(n.User));
  corvcfg::RegisterResponse r;
  r.User = {.ID = u.ID, .DisplayName = u.DisplayName, .ProfilePicURL = u.ProfilePicURL, .Created = u.Created};
  r.Login = {.ID = corvcfg::LoginID(u.ID.value()), .Provider = "devnet", .LoginName = u.LoginName,
             .DisplayName = u.DisplayName, .ProfilePicURL = u.ProfilePicURL};
  r.MachineAuthorized = n.MachineAuthorized;
  return r;
}

void Server::HandleRegister(const key::MachinePublic& peer, const std::string& body,
                            std::shared_ptr<http2serve::ResponseWriter> w, const std::string& fields) {
  auto reply = [&](corvcfg::RegisterResponse r) {
    if (!fields.empty()) (void)wire::Unmarshal(fields, &r);
    ReplyJSON(*w, r);
  };
  Result<corvcfg::RegisterRequest> parsed = ParseRegisterBody(body);
  if (!parsed.ok()) return ReplyError(*w, 400, parsed.error().Message());
  const corvcfg::RegisterRequest& req = *parsed;
  const Time now = clock_->Now();

  Result<NodeRecord> by_key = store_.NodeByNodeKey(req.NodeKey);
  if (by_key.ok() && by_key->Machine != peer) return ReplyError(*w, 403, "node key belongs to another machine");
  if (!by_key.ok() && !Is(by_key.error(), ErrNotFound())) return ReplyError(*w, 500, "store failure");
  std::optional<NodeRecord> old;
  if (!req.OldNodeKey.IsZero()) {
    Result<NodeRecord> o = store_.NodeByNodeKey(req.OldNodeKey);
    if (o.ok() && o->Machine != peer) return ReplyError(*w, 403, "old node key belongs to another machine");
    if (o.ok()) old = *o;
  }

  // Logout: an expiry in the past.
  if (!req.Expiry.IsZero() && req.Expiry.Before(now)) {
    if (by_key.ok()) {
      if (by_key->Ephemeral) {
        if (!WriteDeletion(by_key->ID)) NodeRemoved(by_key->ID);
      } else if (WriteNode(by_key->ID, [&](NodeRecord& n) { n.KeyExpiry = req.Expiry; }).ok()) {
        NodeChanged(by_key->ID, true);
      }
    }
    return reply(corvcfg::RegisterResponse{});
  }

  // A key this machine registered already.
  if (by_key.ok() && !by_key->User.IsZero()) {
    corvcfg::RegisterResponse r;
    if (Expired(*by_key, now)) {
      r.NodeKeyExpired = true;
      return reply(r);
    }
    if (!req.Expiry.IsZero() && (by_key->KeyExpiry.IsZero() || req.Expiry.Before(by_key->KeyExpiry))) {
      if (WriteNode(by_key->ID, [&](NodeRecord& n) { n.KeyExpiry = req.Expiry; }).ok()) {
        NodeChanged(by_key->ID, true);
      }
      by_key->KeyExpiry = req.Expiry;
    }
    Result<corvcfg::RegisterResponse> a = Accepted(*by_key);
    if (!a.ok()) return ReplyError(*w, 500, "store failure");
    return reply(*a);
  }

  if (Error err = QKACheckRegistration(req.NodeKey, req.NodeKeySignature)) return ReplyError(*w, 400, err.Message());
  NodeRegistration reg;
  reg.Machine = peer;
  reg.NodeKey = req.NodeKey;
  if (req.Hostinfo) reg.Hostinfo = *req.Hostinfo;
  reg.KeyExpiry = !req.Expiry.IsZero() ? req.Expiry : now.Add(opts_.key_lifetime);
  reg.Ephemeral = req.Ephemeral;
  reg.KeySignature = req.NodeKeySignature;
  reg.Cap = req.Version;

  auto finish = [&](const NodeRegistration& r) {
    Result<NodeRecord> n = WriteRegistration(r, now);
    if (!n.ok()) {
      if (Is(n.error(), ErrConflict())) return ReplyError(*w, 403, "node key belongs to another machine");
      corvcfg::RegisterResponse resp;
      if (Is(n.error(), ErrAuthKeyInvalid()) || Is(n.error(), ErrAuthKeyUsed()) || Is(n.error(), ErrAuthKeyExpired())) {
        resp.Error = n.error().Message();
        return reply(resp);
      }
      return ReplyError(*w, 500, "store failure");
    }
    NodeChanged(n->ID, true);
    Result<corvcfg::RegisterResponse> a = Accepted(*n);
    if (!a.ok()) return ReplyError(*w, 500, "store failure");
    reply(*a);
  };

  // Rotation: the node of the old key carries on under the new one.
  const bool rotation = old && !old->User.IsZero() && !Expired(*old, now);
  if (req.Auth && !req.Auth->AuthKey.empty()) {
    // Clients send the key they joined with on every registration: a spent
    // single-use key must not stop the node it made from rotating.
    if (!rotation || store_.CheckAuthKey(req.Auth->AuthKey, now).ok()) {
      reg.AuthKey = req.Auth->AuthKey;
      return finish(reg);
    }
  }
  if (rotation) {
    reg.User = old->User;
    reg.MachineAuthorized = old->MachineAuthorized;
    reg.Ephemeral = reg.Ephemeral || old->Ephemeral;
    return finish(reg);
  }
  if (!opts_.auto_approve_user.empty()) {
    Result<UserRecord> u = store_.GetOrCreateUser(opts_.auto_approve_user, now);
    if (!u.ok()) return ReplyError(*w, 500, "store failure");
    reg.User = u->ID;
    reg.MachineAuthorized = !opts_.require_machine_auth;
    return finish(reg);
  }

  const std::string prefix = opts_.public_url + "/login/";
  if (!req.Followup.empty()) {
    if (!req.Followup.starts_with(prefix)) return ReplyError(*w, 400, "bad follow-up URL");
    Result<LoginRecord> login = store_.LoginByToken(req.Followup.substr(prefix.size()), now);
    if (!login.ok() || login->Machine != peer || login->NodeKey != req.NodeKey) {
      corvcfg::RegisterResponse resp;
      resp.Error = "login expired or unknown; log in again";
      return reply(resp);
    }
    if (!login->ApprovedUser.IsZero()) {
      reg.User = login->ApprovedUser;
      reg.MachineAuthorized = !opts_.require_machine_auth;
      (void)store_.DeleteLogin(login->ID);
      return finish(reg);
    }
    // Held until the login is approved or the wait is over; no task waits.
    auto f = std::make_shared<Followup>();
    f->w = w;
    f->req = req;
    f->peer = peer;
    f->url = req.Followup;
    std::weak_ptr<Followup> weak = f;
    f->timer = clock_->AfterFunc(opts_.followup_wait, Guarded([this, weak] {
      std::shared_ptr<Followup> f = weak.lock();
      if (!f || f->answered.exchange(true)) return;
      {
        MutexLock lk(mu_);
        for (auto it = followups_.begin(); it != followups_.end(); ++it) {
          if (it->second == f) {
            followups_.erase(it);
            break;
          }
        }
      }
      corvcfg::RegisterResponse resp;
      resp.AuthURL = f->url;
      ReplyJSON(*f->w, resp);
    }));
    // The timer exists before the follow-up can be found and stopped.
    {
      MutexLock lk(mu_);
      if (closed_) {
        f->timer->Stop();
        if (!f->answered.exchange(true)) ReplyError(*w, 503, "server closing");
        return;
      }
      followups_.emplace(req.NodeKey, f);
    }
    return;
  }
  Result<NewLogin> login = store_.CreateLogin(peer, req.NodeKey, now, kLoginTTL, kMaxLoginsPerMachine);
  if (!login.ok()) return ReplyError(*w, 500, "store failure");
  corvcfg::RegisterResponse resp;
  resp.AuthURL = prefix + login->Token;
  reply(resp);
}

void Server::AnswerFollowups(const key::NodePublic& node_key) {
  std::vector<std::shared_ptr<Followup>> ready;
  {
    MutexLock lk(mu_);
    auto [b, e] = followups_.equal_range(node_key);
    for (auto it = b; it != e; ++it) ready.push_back(it->second);
    followups_.erase(b, e);
  }
  for (auto& f : ready) {
    f->timer->Stop();
    if (f->answered.exchange(true)) continue;
    // The registration runs again; the login is approved by now.
    HandleRegister(f->peer, *wire::Marshal(f->req), f->w);
  }
}

std::pair<int, std::string> Server::LoginPage(const std::string& token) {
  Result<LoginRecord> login = store_.LoginByToken(token, clock_->Now());
  if (!login.ok()) return {404, "unknown or expired login\n"};
  if (!login->ApprovedUser.IsZero()) return {200, "<html><body><p>This login is approved.</p></body></html>\n"};
  return {200,
          "<html><body><h1>devnet-control login</h1>\n"
          "<p>Node key " + login->NodeKey.ShortString() + " asks to join.</p>\n"
          "<form method=\"POST\"><label>Login name <input name=\"user\" value=\"user@devnet\"></label>\n"
          "<button type=\"submit\">Approve</button></form></body></html>\n"};
}

std::pair<int, std::string> Server::ApproveLoginToken(const std::string& token, const std::string& user) {
  if (user.empty()) return {400, "no user\n"};
  Result<LoginRecord> login = store_.LoginByToken(token, clock_->Now());
  if (!login.ok()) return {404, "unknown or expired login\n"};
  if (Error err = ApproveLogin(login->ID, user)) return {500, "approval failed\n"};
  return {200, "<html><body><p>Approved.</p></body></html>\n"};
}

Error Server::ApproveLogin(int64_t login_id, const std::string& user) {
  const Time now = clock_->Now();
  HV_ASSIGN_OR_RETURN(UserRecord u, store_.GetOrCreateUser(user, now));
  HV_ASSIGN_OR_RETURN(LoginRecord login, store_.ApproveLogin(login_id, u.ID, now));
  AnswerFollowups(login.NodeKey);
  return Error();
}

Result<NewAuthKey> Server::CreateAuthKey(const std::string& user, AuthKeyOptions opts) {
  HV_ASSIGN_OR_RETURN(UserRecord u, store_.GetOrCreateUser(user, clock_->Now()));
  opts.User = u.ID;
  return store_.CreateAuthKey(opts, clock_->Now());
}

Error Server::AuthorizeMachine(corvcfg::NodeID id) {
  HV_RETURN_IF_ERROR(WriteNode(id, [](NodeRecord& n) { n.MachineAuthorized = true; }).error());
  NodeChanged(id, true);
  return Error();
}

Error Server::ExpireNodeKey(corvcfg::NodeID id) {
  const Time now = clock_->Now();
  HV_RETURN_IF_ERROR(WriteNode(id, [&](NodeRecord& n) { n.KeyExpiry = now; }).error());
  NodeChanged(id, true);
  return Error();
}

Error Server::SetTags(corvcfg::NodeID id, std::vector<std::string> tags) {
  HV_RETURN_IF_ERROR(WriteNode(id, [&](NodeRecord& n) { n.Tags = tags; }).error());
  NodeChanged(id, true);
  return Error();
}

Error Server::SetAttributes(corvcfg::NodeID id, corvcfg::NodeCapMap attrs) {
  HV_RETURN_IF_ERROR(WriteNode(id, [&](NodeRecord& n) { n.Attributes = attrs; }).error());
  NodeChanged(id, true);
  return Error();
}

Error Server::DeleteNode(corvcfg::NodeID id) {
  HV_RETURN_IF_ERROR(WriteDeletion(id));
  NodeRemoved(id);
  return Error();
}

Result<std::string> Server::C2N(corvcfg::NodeID id, const std::string& http_request, Duration timeout) {
  HV_ASSIGN_OR_RETURN(NodeRecord n, store_.NodeByID(id));
  const std::string c2n_id = RandomHex(16);
  auto pending = std::make_shared<PendingC2N>();
  pending->machine = n.Machine;
  {
    MutexLock lk(mu_);
    if (closed_) return Error::New("server closed");
    c2n_[c2n_id] = pending;
  }
  corvcfg::MapResponse msg;
  corvcfg::PingRequest ping;
  ping.URL = opts_.public_url + "/c2n/" + c2n_id;
  ping.URLIsNoise = true;
  ping.Types = "c2n";
  ping.Payload.assign(http_request.begin(), http_request.end());
  msg.PingRequest = ping;
  Error err = PushMapResponse(id, msg);
  MutexLock lk(mu_);
  if (!err) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    while (!pending->answer && !closed_) {
      if (!c2n_cv_.WaitUntil(mu_, deadline)) break;
    }
  }
  c2n_.erase(c2n_id);
  if (err) return err;
  if (!pending->answer) return Errorf("node %d sent no c2n answer within %v", id.value(), timeout);
  return *pending->answer;
}

Result<std::vector<NodeSummary>> Server::Nodes() {
  HV_ASSIGN_OR_RETURN(std::vector<NodeRecord> nodes, store_.ListNodes());
  std::vector<NodeSummary> out;
  for (NodeRecord& n : nodes) {
    const bool online = IsOnline(n.ID);
    out.push_back({std::move(n), online});
  }
  return out;
}

size_t Server::PollCount() {
  ReaderLock lk(fan_mu_);
  return polls_.size();
}

bool Server::IsOnline(corvcfg::NodeID id) {
  ReaderLock lk(fan_mu_);
  return polls_.contains(id.value());
}

// ---- map ----

namespace {

PolicyNode PolicyNodeOf(const NodeRecord& n, const std::map<int64_t, UserRecord>& users) {
  PolicyNode p;
  if (n.IPv4.IsValid()) p.addresses.emplace_back(n.IPv4, 32);
  if (n.IPv6.IsValid()) p.addresses.emplace_back(n.IPv6, 128);
  if (auto it = users.find(n.User.value()); it != users.end()) p.user_login = it->second.LoginName;
  p.tags = n.Tags;
  p.host_name = n.Host;
  if (n.Hostinfo && n.Hostinfo->RoutableIPs) p.advertised_routes = *n.Hostinfo->RoutableIPs;
  return p;
}

// Whether the policy's outcome can differ between the two records.
bool SamePolicyInputs(const NodeRecord& a, const NodeRecord& b) {
  auto routes = [](const NodeRecord& n) {
    return n.Hostinfo && n.Hostinfo->RoutableIPs ? *n.Hostinfo->RoutableIPs : std::vector<netip::Prefix>{};
  };
  return a.IPv4 == b.IPv4 && a.IPv6 == b.IPv6 && a.User == b.User && a.Tags == b.Tags && a.Host == b.Host &&
         routes(a) == routes(b);
}

auto NodeIDLess = [](const std::shared_ptr<const NodeRecord>& n, int64_t id) { return n->ID.value() < id; };

}  // namespace

const NodeRecord* Server::Snapshot::Find(corvcfg::NodeID id) const {
  auto it = std::lower_bound(nodes.begin(), nodes.end(), id.value(), NodeIDLess);
  return it != nodes.end() && (*it)->ID == id ? it->get() : nullptr;
}

const NodePolicy* Server::Snapshot::PolicyOf(corvcfg::NodeID id) const {
  if (!policy) return nullptr;
  auto it = policy->by_node.find(id.value());
  return it == policy->by_node.end() ? nullptr : &it->second;
}

Result<std::shared_ptr<const Server::Snapshot>> Server::View() {
  {
    MutexLock lk(view_mu_);
    if (view_) return view_;
  }
  MutexLock w(write_mu_);
  if (!view_loaded_) {
    auto s = std::make_shared<Snapshot>();
    HV_ASSIGN_OR_RETURN(std::vector<NodeRecord> nodes, store_.ListNodes());
    for (NodeRecord& n : nodes) s->nodes.push_back(std::make_shared<const NodeRecord>(std::move(n)));
    std::sort(s->nodes.begin(), s->nodes.end(), [](const auto& a, const auto& b) { return a->ID < b->ID; });
    HV_ASSIGN_OR_RETURN(std::vector<UserRecord> users, store_.ListUsers());
    auto by_id = std::make_shared<std::map<int64_t, UserRecord>>();
    for (UserRecord& u : users) (*by_id)[u.ID.value()] = std::move(u);
    s->users = std::move(by_id);
    MutexLock lk(view_mu_);
    view_ = std::move(s);
    view_loaded_ = true;
  }
  MutexLock lk(view_mu_);
  return view_;
}

Result<std::shared_ptr<const Server::Snapshot>> Server::TakeSnapshot() {
  HV_ASSIGN_OR_RETURN(std::shared_ptr<const Snapshot> s, View());
  if (s->policy) return s;
  MutexLock c(compile_mu_);
  {
    MutexLock lk(view_mu_);
    s = view_;
  }
  if (s->policy) return s;
  std::shared_ptr<const Policy> policy;
  {
    MutexLock lk(policy_mu_);
    policy = policy_;
  }
  std::vector<PolicyNode> pn;
  pn.reserve(s->nodes.size());
  for (const auto& n : s->nodes) pn.push_back(PolicyNodeOf(*n, *s->users));
  std::vector<NodePolicy> compiled = policy->Compile(pn);
  auto pv = std::make_shared<PolicyView>();
  pv->generation = compiled_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::map<std::string, std::string> seen;
  for (size_t i = 0; i < s->nodes.size() && i < compiled.size(); i++) {
    const int64_t id = s->nodes[i]->ID.value();
    auto [it, fresh] = seen.emplace(wire::Marshal(compiled[i].packet_filter).value_or(""), "f" + std::to_string(seen.size()));
    pv->filter_group[id] = it->second;
    pv->by_node[id] = std::move(compiled[i]);
  }
  auto next = std::make_shared<Snapshot>(*s);
  next->policy = std::move(pv);
  MutexLock lk(view_mu_);
  // A write meanwhile made a newer view, which compiles anew.
  if (view_ == s) view_ = next;
  return std::shared_ptr<const Snapshot>(std::move(next));
}

void Server::EditViewLocked(const std::function<void(Snapshot&)>& edit) {
  if (!view_loaded_) return;
  std::shared_ptr<const Snapshot> cur;
  {
    MutexLock lk(view_mu_);
    cur = view_;
  }
  auto next = std::make_shared<Snapshot>(*cur);
  edit(*next);
  MutexLock lk(view_mu_);
  view_ = std::move(next);
}

void Server::PutNodeLocked(const NodeRecord& n) {
  if (!view_loaded_) return;
  std::optional<UserRecord> user;
  {
    MutexLock lk(view_mu_);
    if (!view_->users->contains(n.User.value())) {
      if (Result<UserRecord> u = store_.UserByID(n.User); u.ok()) user = *u;
    }
  }
  EditViewLocked([&](Snapshot& s) {
    if (user) {
      auto users = std::make_shared<std::map<int64_t, UserRecord>>(*s.users);
      (*users)[user->ID.value()] = *user;
      s.users = std::move(users);
    }
    auto rec = std::make_shared<const NodeRecord>(n);
    auto it = std::lower_bound(s.nodes.begin(), s.nodes.end(), n.ID.value(), NodeIDLess);
    if (it != s.nodes.end() && (*it)->ID == n.ID) {
      if (!SamePolicyInputs(**it, n)) s.policy = nullptr;
      *it = std::move(rec);
    } else {
      s.nodes.insert(it, std::move(rec));
      s.policy = nullptr;
    }
    if (user) s.policy = nullptr;
  });
}

Result<NodeRecord> Server::WriteRegistration(const NodeRegistration& reg, Time now) {
  MutexLock lk(write_mu_);
  Result<NodeRecord> n = store_.RegisterNode(reg, now);
  if (n.ok()) PutNodeLocked(*n);
  return n;
}

Result<NodeRecord> Server::WriteNode(corvcfg::NodeID id, const std::function<void(NodeRecord&)>& change) {
  MutexLock lk(write_mu_);
  Result<NodeRecord> n = store_.UpdateNode(id, change);
  if (!n.ok()) return n;
  // The change made to the view's record keeps what was published ahead of
  // its store write.
  std::optional<NodeRecord> mine;
  if (view_loaded_) {
    MutexLock v(view_mu_);
    if (const NodeRecord* cur = view_->Find(id)) mine = *cur;
  }
  if (!mine) {
    PutNodeLocked(*n);
    return n;
  }
  change(*mine);
  PutNodeLocked(*mine);
  return *mine;
}

Result<NodeRecord> Server::PublishNodeChange(corvcfg::NodeID id, const std::function<void(NodeRecord&)>& change) {
  HV_RETURN_IF_ERROR(View().error());
  MutexLock lk(write_mu_);
  std::optional<NodeRecord> rec;
  {
    MutexLock v(view_mu_);
    if (const NodeRecord* cur = view_->Find(id)) rec = *cur;
  }
  if (!rec) return ErrNotFound();
  change(*rec);
  PutNodeLocked(*rec);
  return *rec;
}

Error Server::StoreNodeChange(corvcfg::NodeID id, const std::function<void(NodeRecord&)>& change) {
  MutexLock lk(write_mu_);
  Result<NodeRecord> n = store_.UpdateNode(id, change);
  if (n.ok()) return Error();
  Result<NodeRecord> stored = store_.NodeByID(id);
  if (stored.ok()) {
    PutNodeLocked(*stored);
  } else if (Is(stored.error(), ErrNotFound())) {
    EditViewLocked([&](Snapshot& s) {
      auto it = std::lower_bound(s.nodes.begin(), s.nodes.end(), id.value(), NodeIDLess);
      if (it != s.nodes.end() && (*it)->ID == id) {
        s.nodes.erase(it);
        s.policy = nullptr;
      }
    });
  }
  return n.error();
}

Error Server::WriteDeletion(corvcfg::NodeID id) {
  MutexLock lk(write_mu_);
  HV_RETURN_IF_ERROR(store_.DeleteNode(id));
  EditViewLocked([&](Snapshot& s) {
    auto it = std::lower_bound(s.nodes.begin(), s.nodes.end(), id.value(), NodeIDLess);
    if (it != s.nodes.end() && (*it)->ID == id) s.nodes.erase(it);
    s.policy = nullptr;
  });
  return Error();
}

void Server::SetPolicy(std::shared_ptr<const Policy> p) {
  {
    MutexLock lk(policy_mu_);
    policy_ = std::move(p);
  }
  {
    MutexLock w(write_mu_);
    EditViewLocked([](Snapshot& s) { s.policy = nullptr; });
  }
  Result<std::shared_ptr<const Snapshot>> view = TakeSnapshot();
  if (!view.ok()) return;
  const Snapshot& snap = **view;
  std::vector<std::shared_ptr<Poll>> polls;
  {
    ReaderLock lk(fan_mu_);
    for (auto& [id, p] : polls_) polls.push_back(p);
  }
  BroadcastFramedTo(
      std::move(polls),
      [&](const Poll& p) -> std::optional<std::string> {
        if (!snap.Find(p.node)) return std::nullopt;
        return std::to_string(p.node.value());
      },
      [&](const Poll& p) { return EncodeJSON(FullMapJSON(*snap.Find(p.node), snap)); });
}

bool Server::Visible(const NodeRecord& n, Time now) const {
  (void)now;
  return !n.User.IsZero() && n.MachineAuthorized && !n.NodeKey.IsZero();
}

namespace {

// An empty PacketFilter is left out on the wire, and a node would keep the
// rules it had; "*" set to null clears them.
void SetPacketFilter(corvcfg::MapResponse& r, std::vector<corvcfg::FilterRule> rules) {
  if (rules.empty()) {
    r.PacketFilters.emplace()["*"] = std::nullopt;
    return;
  }
  r.PacketFilter = std::move(rules);
}

}  // namespace

corvcfg::Node Server::NodeFor(const NodeRecord& n, const Snapshot& s) {
  const Time now = clock_->Now();
  corvcfg::Node out;
  out.ID = n.ID;
  out.StableID = n.StableID;
  out.Name = n.Host + "." + opts_.dns_suffix + ".";
  out.User = n.User;
  out.Key = n.NodeKey;
  out.KeyExpiry = n.KeyExpiry;
  if (!n.KeySignature.empty()) out.KeySignature = n.KeySignature;
  out.Machine = n.Machine;
  out.DiscoKey = n.DiscoKey;
  std::vector<netip::Prefix> addrs;
  if (n.IPv4.IsValid()) addrs.emplace_back(n.IPv4, 32);
  if (n.IPv6.IsValid()) addrs.emplace_back(n.IPv6, 128);
  out.Addresses = addrs;
  out.AllowedIPs = addrs;
  const NodePolicy* pol = s.PolicyOf(n.ID);
  if (pol) {
    if (!pol->allowed_ips.empty()) out.AllowedIPs = pol->allowed_ips;
    if (!pol->primary_routes.empty()) out.PrimaryRoutes = pol->primary_routes;
  }
  if (!n.Endpoints.empty()) out.Endpoints = n.Endpoints;
  if (n.Hostinfo) out.Hostinfo = corvcfg::HostinfoView(*n.Hostinfo);
  // Peers reach a node through the relay region it calls home.
  if (n.Hostinfo && n.Hostinfo->NetInfo) out.HomeZUZU = n.Hostinfo->NetInfo->PreferredZUZU;
  out.Created = n.Created;
  out.Cap = n.Cap;
  if (!n.Tags.empty()) out.Tags = n.Tags;
  const bool online = IsOnline(n.ID);
  out.Online = online;
  if (!n.LastSeen.IsZero()) out.LastSeen = n.LastSeen;
  out.MachineAuthorized = n.MachineAuthorized;
  // The policy's attributes, then the admin's.
  corvcfg::NodeCapMap cap_map;
  std::vector<corvcfg::nodecap::Cap> caps;
  if (pol) {
    caps = pol->capabilities;
    if (pol->cap_map) cap_map = *pol->cap_map;
  }
  for (const auto& [cap, values] : n.Attributes) {
    if (std::find(caps.begin(), caps.end(), cap) == caps.end()) caps.push_back(cap);
    cap_map[cap] = values;
  }
  if (!caps.empty()) out.Capabilities = caps;
  if (!cap_map.empty()) out.CapMap = cap_map;
  out.Expired = Expired(n, now);
  return out;
}

corvcfg::MapResponse Server::FullMap(const NodeRecord& self, const Snapshot& s) {
  const Time now = clock_->Now();
  corvcfg::MapResponse r;
  r.Node = NodeFor(self, s);
  if (opts_.zuzu_map) r.ZUZUMap = *opts_.zuzu_map;
  std::set<int64_t> user_ids{self.User.value()};
  auto& peers = r.Peers.emplace();
  for (const auto& n : s.nodes) {
    if (n->ID == self.ID || !Visible(*n, now)) continue;
    peers.push_back(NodeFor(*n, s));
    user_ids.insert(n->User.value());
  }
  FillMapTail(r, self, s, user_ids);
  return r;
}

std::string Server::FullMapJSON(const NodeRecord& self, const Snapshot& s) {
  const Time now = clock_->Now();
  std::set<int64_t> user_ids{self.User.value()};
  std::vector<std::shared_ptr<const std::string>> peers;
  size_t bytes = 0;
  for (const auto& n : s.nodes) {
    if (n->ID == self.ID || !Visible(*n, now)) continue;
    peers.push_back(PeerJSON(n, s));
    bytes += peers.back()->size() + 1;
    user_ids.insert(n->User.value());
  }
  // The fields before "Peers" and those after it, each marshalled on its
  // own and joined around the copied records.
  corvcfg::MapResponse head;
  head.Node = NodeFor(self, s);
  if (opts_.zuzu_map) head.ZUZUMap = *opts_.zuzu_map;
  corvcfg::MapResponse tail;
  FillMapTail(tail, self, s, user_ids);
  const std::string h = wire::Marshal(head).value_or("{}");
  const std::string t = wire::Marshal(tail).value_or("{}");
  std::string out;
  out.reserve(h.size() + t.size() + bytes + 16);
  out.append(h, 0, h.size() - 1);
  if (h.size() > 2) out += ',';
  out += "\"Peers\":[";
  for (size_t i = 0; i < peers.size(); i++) {
    if (i > 0) out += ',';
    out += *peers[i];
  }
  out += ']';
  if (t.size() > 2) {
    out += ',';
    out.append(t, 1);
  } else {
    out += '}';
  }
  return out;
}

std::shared_ptr<const std::string> Server::PeerJSON(const std::shared_ptr<const NodeRecord>& n, const Snapshot& s) {
  const bool online = IsOnline(n->ID);
  const bool expired = Expired(*n, clock_->Now());
  const NodePolicy* policy = s.PolicyOf(n->ID);
  // What NodeFor takes of the policy.
  auto same_policy = [&](const PeerFragment& f) {
    if (s.policy && f.policy_generation == s.policy->generation) return true;
    if (!f.policy || !policy) return !f.policy && !policy;
    return f.policy->allowed_ips == policy->allowed_ips && f.policy->primary_routes == policy->primary_routes &&
           f.policy->capabilities == policy->capabilities && f.policy->cap_map == policy->cap_map;
  };
  {
    MutexLock lk(frag_mu_);
    if (auto it = fragments_.find(n->ID.value()); it != fragments_.end()) {
      PeerFragment& f = it->second;
      // Views share the records they did not change: the same record is the
      // same row.
      if (f.online == online && f.expired == expired && (f.rec == n || SameRecord(*f.rec, *n)) && same_policy(f)) {
        f.rec = n;
        if (s.policy) f.policy_generation = s.policy->generation;
        return f.json;
      }
    }
  }
  auto json = std::make_shared<const std::string>(wire::Marshal(NodeFor(*n, s)).value_or("null"));
  peers_encoded_.fetch_add(1, std::memory_order_relaxed);
  PeerFragment f{.rec = n, .policy_generation = s.policy ? s.policy->generation : 0, .online = online,
                 .expired = expired, .json = json};
  if (policy) f.policy = *policy;
  MutexLock lk(frag_mu_);
  fragments_[n->ID.value()] = std::move(f);
  return json;
}

void Server::FillMapTail(corvcfg::MapResponse& r, const NodeRecord& self, const Snapshot& s,
                         const std::set<int64_t>& user_ids) {
  auto& profiles = r.UserProfiles.emplace();
  for (int64_t id : user_ids) {
    auto it = s.users->find(id);
    if (it == s.users->end()) continue;
    profiles.push_back({.ID = it->second.ID, .LoginName = it->second.LoginName,
                        .DisplayName = it->second.DisplayName, .ProfilePicURL = it->second.ProfilePicURL});
  }
  r.DNSConfig = DNSConfigFor(self);
  const NodePolicy* pol = s.PolicyOf(self.ID);
  SetPacketFilter(r, pol ? pol->packet_filter : std::vector<corvcfg::FilterRule>{});
  r.Domain = opts_.dns_suffix;
  r.QKAInfo = QKAInfoForMap();
  r.CollectServices.Set(false);
  r.ControlTime = clock_->Now();
}

corvcfg::DNSConfig Server::DNSConfigFor(const NodeRecord& self) const {
  corvcfg::DNSConfig dns;
  dns.Proxied = true;
  dns.Domains = std::vector<std::string>{opts_.dns_suffix};
  dns.CertDomains = std::vector<std::string>{CertDomain(self)};
  return dns;
}

std::shared_ptr<const std::string> Server::Encode(const corvcfg::MapResponse& msg) {
  Result<std::string> json = wire::Marshal(msg);
  if (!json.ok()) return nullptr;
  return EncodeJSON(*json);
}

std::shared_ptr<const std::string> Server::EncodeJSON(std::string_view json) {
  encoded_.fetch_add(1, std::memory_order_relaxed);
  return std::make_shared<const std::string>(FrameMessage(json));
}

bool Server::Send(Poll& p, const corvcfg::MapResponse& msg) {
  std::shared_ptr<const std::string> framed = Encode(msg);
  return framed && !p.sink->Write(framed);
}

void Server::HandleMap(const key::MachinePublic& peer, const Context& ctx, const std::string& body,
                       std::shared_ptr<http2serve::ResponseWriter> w, const std::string& fields) {
  auto with_fields = [&](corvcfg::MapResponse r) {
    if (!fields.empty()) (void)wire::Unmarshal(fields, &r);
    return r;
  };
  Result<corvcfg::MapRequest> parsed = ParseMapBody(body);
  if (!parsed.ok()) return ReplyError(*w, 400, parsed.error().Message());
  const corvcfg::MapRequest& req = *parsed;
  int status = 0;
  Result<NodeRecord> bound = BoundNode(peer, req.NodeKey, &status);
  if (!bound.ok()) return ReplyError(*w, status, status == 401 ? "unknown node key" : bound.error().Message());
  const Time now = clock_->Now();
  if (Expired(*bound, now)) return ReplyError(*w, 403, "node key expired");

  // What the node says about itself; peers hear of endpoint and key
  // changes as patches.
  const bool disco_changed = !req.DiscoKey.IsZero() && req.DiscoKey != bound->DiscoKey;
  const std::vector<netip::AddrPort> eps = req.Endpoints ? *req.Endpoints : std::vector<netip::AddrPort>{};
  const bool eps_changed = req.Endpoints && eps != bound->Endpoints;
  const bool hi_changed = req.Hostinfo && (!bound->Hostinfo || !bound->Hostinfo->Equal(*req.Hostinfo));
  auto change = [&](NodeRecord& n) {
    if (disco_changed) n.DiscoKey = req.DiscoKey;
    if (req.Endpoints) n.Endpoints = eps;
    if (req.Hostinfo) n.Hostinfo = *req.Hostinfo;
    n.Cap = req.Version;
    n.LastSeen = now;
  };

  if (!req.Stream) {
    // Peers hear of the change first; the answer waits for the store.
    Result<NodeRecord> self = PublishNodeChange(bound->ID, change);
    // A node the view does not know yet is written first.
    const bool stored = !self.ok();
    if (stored) self = WriteNode(bound->ID, change);
    if (!self.ok()) return ReplyError(*w, 500, "store failure");
    SelfReported(self->ID, hi_changed, disco_changed || eps_changed);
    if (!stored && StoreNodeChange(bound->ID, change)) return ReplyError(*w, 500, "store failure");
    if (req.OmitPeers) {
      (void)w->WriteHeader(200);
      (void)w->End();
      return;
    }
    Result<std::shared_ptr<const Snapshot>> snap = TakeSnapshot();
    if (!snap.ok()) return ReplyError(*w, 500, "store failure");
    (void)w->WriteHeader(200, {});
    (void)w->Write(fields.empty() ? FrameMessage(FullMapJSON(*self, **snap))
                                  : FrameMessage(*wire::Marshal(with_fields(FullMap(*self, **snap)))));
    (void)w->End();
    return;
  }

  Result<NodeRecord> self = WriteNode(bound->ID, change);
  if (!self.ok()) return ReplyError(*w, 500, "store failure");
  const bool was_online = IsOnline(self->ID);
  auto p = std::make_shared<Poll>();
  p->node = self->ID;
  p->sink = std::make_shared<WriterSink>(w);
  std::weak_ptr<Poll> weak = p;
  p->ctx = ctx;
  p->stop_watch = AfterFunc(ctx, Guarded([this, weak] {
    if (std::shared_ptr<Poll> q = weak.lock()) EndPoll(q);
  }));
  if (!StartPoll(p, *self, fields, w.get())) return EndPoll(p);
  SelfReported(self->ID, hi_changed, !was_online || disco_changed || eps_changed);
}

void Server::SelfReported(corvcfg::NodeID id, bool hostinfo_changed, bool other_changed) {
  if (hostinfo_changed && PaceHostinfo(id)) return NodeChanged(id, true, false);
  if (other_changed) NodeChanged(id, false, false);
}

bool Server::PaceHostinfo(corvcfg::NodeID id) {
  if (opts_.hostinfo_interval <= Duration{}) return true;
  const Time now = clock_->Now();
  MutexLock lk(pace_mu_);
  HostinfoPace& p = hostinfo_pace_[id.value()];
  if (p.held) return false;
  if (p.last_sent.IsZero() || now.Sub(p.last_sent) >= opts_.hostinfo_interval) {
    p.last_sent = now;
    return true;
  }
  p.held = true;
  const Duration wait = opts_.hostinfo_interval - now.Sub(p.last_sent);
  if (p.timer) {
    p.timer->Reset(wait);
  } else {
    p.timer = clock_->AfterFunc(wait, Guarded([this, id] { FlushHostinfo(id); }));
  }
  return false;
}

void Server::FlushHostinfo(corvcfg::NodeID id) {
  {
    MutexLock lk(pace_mu_);
    auto it = hostinfo_pace_.find(id.value());
    if (it == hostinfo_pace_.end() || !it->second.held) return;
    it->second.held = false;
    it->second.last_sent = clock_->Now();
  }
  // The view's record: the latest Hostinfo the node sent.
  NodeChanged(id, true, false);
}

bool Server::StartPoll(const std::shared_ptr<Poll>& p, const NodeRecord& self, const std::string& fields,
                       http2serve::ResponseWriter* w) {
  // The poll joins the table before the first map is built, and holds its
  // lock until that map is written: a change made meanwhile then reaches it
  // as a delta after the map instead of being lost.
  MutexLock lk(p->mu);
  {
    WriterLock fan(fan_mu_);
    polls_.emplace(p->node.value(), p);
    // The slot served last: its next turn is a whole period away.
    p->slot = (wheel_next_ + wheel_.size() - 1) % wheel_.size();
    wheel_[p->slot].push_back(p);
  }
  Result<std::shared_ptr<const Snapshot>> view = TakeSnapshot();
  if (!view.ok()) {
    if (w) ReplyError(*w, 500, "store failure");
    return false;
  }
  const Snapshot& snap = **view;
  if (w) {
    httpapi::Header h;
    h.Set("Content-Type", "application/octet-stream");
    if (w->WriteHeader(200, h)) return false;
  }
  if (fields.empty()) {
    std::shared_ptr<const std::string> framed = EncodeJSON(FullMapJSON(self, snap));
    return !p->sink->Write(framed);
  }
  corvcfg::MapResponse r = FullMap(self, snap);
  (void)wire::Unmarshal(fields, &r);
  return Send(*p, r);
}

Error Server::AttachPoll(corvcfg::NodeID id, std::shared_ptr<MapSink> sink) {
  {
    MutexLock lk(mu_);
    if (closed_) return Error::New("server closed");
  }
  HV_ASSIGN_OR_RETURN(std::shared_ptr<const Snapshot> view, View());
  const NodeRecord* found = view->Find(id);
  if (!found) return ErrNotFound();
  const NodeRecord self = *found;
  const bool was_online = IsOnline(id);
  auto p = std::make_shared<Poll>();
  p->node = id;
  p->sink = std::move(sink);
  if (!StartPoll(p, self, "", nullptr)) {
    EndPoll(p);
    return Errorf("node %d: the first map could not be sent", id.value());
  }
  if (!was_online) NodeChanged(id, false, false);
  return Error();
}

void Server::EndPoll(const std::shared_ptr<Poll>& p) {
  bool last = false;
  {
    WriterLock lk(fan_mu_);
    auto [b, e] = polls_.equal_range(p->node.value());
    bool found = false;
    for (auto it = b; it != e; ++it) {
      if (it->second == p) {
        polls_.erase(it);
        found = true;
        break;
      }
    }
    if (!found) return;
    UnslotLocked(p);
    last = !polls_.contains(p->node.value());
  }
  {
    MutexLock lk(p->mu);
    p->ended = true;
    p->sink->End();
  }
  if (!last) return;
  const Time now = clock_->Now();
  if (WriteNode(p->node, [&](NodeRecord& n) { n.LastSeen = now; }).ok()) NodeChanged(p->node, false);
}

void Server::Broadcast(const std::function<std::optional<std::string>(const Poll&)>& group,
                       const std::function<corvcfg::MapResponse(const Poll&)>& make) {
  std::vector<std::shared_ptr<Poll>> polls;
  {
    ReaderLock lk(fan_mu_);
    polls.reserve(polls_.size());
    for (auto& [id, p] : polls_) polls.push_back(p);
  }
  BroadcastTo(std::move(polls), group, make);
}

void Server::BroadcastTo(std::vector<std::shared_ptr<Poll>> polls,
                         const std::function<std::optional<std::string>(const Poll&)>& group,
                         const std::function<corvcfg::MapResponse(const Poll&)>& make) {
  BroadcastFramedTo(std::move(polls), group, [&](const Poll& p) { return Encode(make(p)); });
}

void Server::BroadcastFramedTo(std::vector<std::shared_ptr<Poll>> polls,
                               const std::function<std::optional<std::string>(const Poll&)>& group,
                               const std::function<std::shared_ptr<const std::string>(const Poll&)>& make) {
  // Each group's bytes, encoded for its first poll and shared by the rest.
  std::map<std::string, std::shared_ptr<const std::string>> encoded;
  std::vector<const std::shared_ptr<const std::string>*> framed(polls.size(), nullptr);
  for (size_t i = 0; i < polls.size(); i++) {
    std::optional<std::string> g = group(*polls[i]);
    if (!g) continue;
    auto it = encoded.find(*g);
    if (it == encoded.end()) it = encoded.emplace(std::move(*g), make(*polls[i])).first;
    if (it->second) framed[i] = &it->second;
  }
  for (auto& p : Deliver(polls, framed)) {
    logf_("devnet-control: ending the map stream of node %d: its queue is full or gone", p->node.value());
    EndPoll(p);
  }
}

std::vector<std::shared_ptr<Server::Poll>> Server::Deliver(
    const std::vector<std::shared_ptr<Poll>>& polls, const std::vector<const std::shared_ptr<const std::string>*>& framed) {
  auto write = [&](size_t from, size_t to, std::vector<std::shared_ptr<Poll>>& failed) {
    for (size_t i = from; i < to; i++) {
      if (!framed[i]) continue;
      Poll& p = *polls[i];
      MutexLock lk(p.mu);
      if (p.ended) continue;
      if (p.sink->Write(*framed[i])) {
        // Ended here, so that a broadcast racing this one neither writes to
        // it nor logs it again.
        p.ended = true;
        failed.push_back(polls[i]);
      }
    }
  };
  const size_t n = polls.size();
  const size_t shares = std::min(writers_ + 1, n / kWritesPerShare);
  std::vector<std::vector<std::shared_ptr<Poll>>> failed(std::max<size_t>(shares, 1));
  if (shares <= 1) {
    write(0, n, failed[0]);
    return std::move(failed[0]);
  }
  WaitGroup wg;
  const size_t per = (n + shares - 1) / shares;
  for (size_t k = 1; k < shares; k++) {
    wg.Add(1);
    writer_pool_.Submit([&, k] {
      write(k * per, std::min(n, (k + 1) * per), failed[k]);
      wg.Done();
    });
  }
  write(0, std::min(n, per), failed[0]);
  wg.Wait();
  for (size_t k = 1; k < shares; k++) {
    for (auto& p : failed[k]) failed[0].push_back(std::move(p));
  }
  return std::move(failed[0]);
}

void Server::UnslotLocked(const std::shared_ptr<Poll>& p) {
  auto& slot = wheel_[p->slot];
  if (auto it = std::find(slot.begin(), slot.end(), p); it != slot.end()) {
    *it = std::move(slot.back());
    slot.pop_back();
  }
}

bool Server::Coalesce(corvcfg::NodeID id, bool removed, bool tell_self) {
  if (opts_.batch <= Duration{} || opts_.delta_style != DeltaStyle::kPatch) return false;
  const Time now = clock_->Now();
  MutexLock lk(batch_mu_);
  if (batch_closed_) return false;
  if (batch_.empty()) {
    if (last_delta_.IsZero() || now.Sub(last_delta_) >= opts_.batch) {
      last_delta_ = now;
      return false;
    }
    const Duration wait = opts_.batch - now.Sub(last_delta_);
    if (!batch_timer_) {
      batch_timer_ = clock_->AfterFunc(wait, Guarded([this] { FlushBatch(); }));
    } else {
      batch_timer_->Reset(wait);
    }
  }
  HeldChange& c = batch_[id.value()];
  // A removal drops what was held for the node before it.
  if (removed) c = HeldChange{.removed = true};
  if (!c.removed) c.tell_self = c.tell_self || tell_self;
  return true;
}

corvcfg::PeerChange Server::PatchFor(const NodeRecord& n) {
  corvcfg::PeerChange c;
  c.NodeID = n.ID;
  c.Endpoints = n.Endpoints;
  c.Online = IsOnline(n.ID);
  // A node that left brings no new disco key; without one, peers apply the
  // patch in place instead of rebuilding their maps.
  if (!n.DiscoKey.IsZero() && *c.Online) c.DiscoKey = n.DiscoKey;
  if (!n.LastSeen.IsZero()) c.LastSeen = n.LastSeen;
  return c;
}

void Server::FlushBatch() {
  std::map<int64_t, HeldChange> batch;
  {
    MutexLock lk(batch_mu_);
    batch.swap(batch_);
    last_delta_ = clock_->Now();
  }
  if (batch.empty()) return;
  const Time now = clock_->Now();
  std::map<int64_t, corvcfg::PeerChange> patches;
  std::map<int64_t, corvcfg::Node> own;  // the records their own polls get
  std::vector<corvcfg::NodeID> removed;
  // Patches need only the nodes' rows; a node's own polls need its full
  // record, which takes the whole snapshot.
  Result<std::shared_ptr<const Snapshot>> view = View();
  if (!view.ok()) return;
  std::shared_ptr<const Snapshot> snap = *view;
  bool compiled = false;
  for (const auto& [id, held] : batch) {
    const NodeRecord* rec = held.removed ? nullptr : snap->Find(corvcfg::NodeID(id));
    if (!rec || !Visible(*rec, now)) {
      removed.push_back(corvcfg::NodeID(id));
      continue;
    }
    patches[id] = PatchFor(*rec);
    if (held.tell_self && IsOnline(rec->ID)) {
      if (!compiled && !snap->policy) {
        Result<std::shared_ptr<const Snapshot>> s = TakeSnapshot();
        if (!s.ok()) return;
        snap = *s;
        compiled = true;
        rec = snap->Find(corvcfg::NodeID(id));
        if (!rec) continue;
      }
      own[id] = NodeFor(*rec, *snap);
    }
  }
  // Receivers outside the batch share one message; a node of the batch
  // gets the others' changes and, when asked, its own record.
  Broadcast(
      [&](const Poll& p) -> std::optional<std::string> {
        const int64_t self = p.node.value();
        if (!batch.contains(self)) return "peers";
        if (batch.size() == 1 && !own.contains(self)) return std::nullopt;
        return "self:" + std::to_string(self);
      },
      [&](const Poll& p) {
        const int64_t self = p.node.value();
        corvcfg::MapResponse r;
        if (auto it = own.find(self); it != own.end()) r.Node = it->second;
        std::vector<std::optional<corvcfg::PeerChange>> ps;
        for (const auto& [id, c] : patches) {
          if (id != self) ps.push_back(c);
        }
        if (!ps.empty()) r.PeersChangedPatch = std::move(ps);
        std::vector<corvcfg::NodeID> rm;
        for (corvcfg::NodeID id : removed) {
          if (id.value() != self) rm.push_back(id);
        }
        if (!rm.empty()) r.PeersRemoved = std::move(rm);
        return r;
      });
}

void Server::NodeChanged(corvcfg::NodeID id, bool full_record, bool tell_self) {
  {
    // Nobody to tell: a poll that starts later reads the change from the
    // store (it joins the table before it does).
    ReaderLock lk(fan_mu_);
    if (polls_.empty()) return;
  }
  if (!full_record && Coalesce(id, false, tell_self)) return;
  if (!full_record && opts_.delta_style == DeltaStyle::kPatch && (!tell_self || !IsOnline(id))) {
    // A patch needs the node's record only, not the policy.
    Result<std::shared_ptr<const Snapshot>> view = View();
    if (!view.ok()) return;
    const NodeRecord* rec = (*view)->Find(id);
    if (!rec) return NodeRemoved(id);
    const bool visible = Visible(*rec, clock_->Now());
    const corvcfg::PeerChange patch = PatchFor(*rec);
    Broadcast(
        [&](const Poll& p) -> std::optional<std::string> {
          if (p.node == id) return std::nullopt;
          return visible ? "patch" : "removed";
        },
        [&](const Poll&) {
          corvcfg::MapResponse r;
          if (visible) {
            r.PeersChangedPatch.emplace().push_back(patch);
          } else {
            r.PeersRemoved = std::vector<corvcfg::NodeID>{id};
          }
          return r;
        });
    return;
  }
  Result<std::shared_ptr<const Snapshot>> view = TakeSnapshot();
  if (!view.ok()) return;
  const Snapshot* snap = view->get();
  const NodeRecord* rec = snap->Find(id);
  if (!rec) return NodeRemoved(id);
  const Time now = clock_->Now();
  const corvcfg::Node node = NodeFor(*rec, *snap);
  const bool visible = Visible(*rec, now);
  std::optional<corvcfg::UserProfile> profile;
  if (auto it = snap->users->find(rec->User.value()); it != snap->users->end()) {
    profile = corvcfg::UserProfile{.ID = it->second.ID, .LoginName = it->second.LoginName,
                                   .DisplayName = it->second.DisplayName, .ProfilePicURL = it->second.ProfilePicURL};
  }
  const bool full = full_record || opts_.delta_style == DeltaStyle::kFull;
  // Receivers whose packet filters are equal share a group.
  const std::map<int64_t, std::string>& filter_group = snap->policy->filter_group;
  auto group = [&](const Poll& p) -> std::optional<std::string> {
    if (p.node == id) {
      if (!tell_self) return std::nullopt;
      return "self";
    }
    if (!visible) return "removed";
    if (full_record) {
      auto it = filter_group.find(p.node.value());
      return it == filter_group.end() ? "f" : it->second;
    }
    return "peer";
  };
  Broadcast(group, [&](const Poll& p) -> corvcfg::MapResponse {
    corvcfg::MapResponse r;
    if (p.node == id) {
      r.Node = node;
      return r;
    }
    if (!visible) {
      r.PeersRemoved = std::vector<corvcfg::NodeID>{id};
      return r;
    }
    if (full_record) {
      // Who may reach whom can change with any node's record.
      if (const NodePolicy* pol = snap->PolicyOf(p.node)) SetPacketFilter(r, pol->packet_filter);
    }
    if (full) {
      r.PeersChanged.emplace().push_back(node);
      if (profile) r.UserProfiles = std::vector<corvcfg::UserProfile>{*profile};
      return r;
    }
    corvcfg::PeerChange c;
    c.NodeID = id;
    c.Endpoints = node.Endpoints ? *node.Endpoints : std::vector<netip::AddrPort>{};
    c.ZUZURegion = node.HomeZUZU;
    if (!node.DiscoKey.IsZero()) c.DiscoKey = node.DiscoKey;
    c.Online = node.Online;
    c.LastSeen = node.LastSeen;
    r.PeersChangedPatch.emplace().push_back(c);
    return r;
  });
}

void Server::NodeRemoved(corvcfg::NodeID id) {
  {
    MutexLock lk(frag_mu_);
    fragments_.erase(id.value());
  }
  {
    MutexLock lk(pace_mu_);
    if (auto it = hostinfo_pace_.find(id.value()); it != hostinfo_pace_.end()) {
      if (it->second.timer) it->second.timer->Stop();
      hostinfo_pace_.erase(it);
    }
  }
  std::vector<std::shared_ptr<Poll>> own;
  {
    WriterLock lk(fan_mu_);
    auto [b, e] = polls_.equal_range(id.value());
    for (auto it = b; it != e; ++it) {
      own.push_back(it->second);
      UnslotLocked(it->second);
    }
    polls_.erase(b, e);
  }
  for (auto& p : own) {
    MutexLock lk(p->mu);
    p->ended = true;
    p->sink->End();
  }
  if (Coalesce(id, true, false)) return;
  Broadcast([](const Poll&) -> std::optional<std::string> { return "removed"; },
            [&](const Poll&) {
              corvcfg::MapResponse r;
              r.PeersRemoved = std::vector<corvcfg::NodeID>{id};
              return r;
            });
}

Error Server::PushMapResponse(corvcfg::NodeID id, const corvcfg::MapResponse& msg) {
  bool any = false;
  Broadcast(
      [&](const Poll& p) -> std::optional<std::string> {
        if (p.node != id) return std::nullopt;
        any = true;
        return "";
      },
      [&](const Poll&) { return msg; });
  return any ? Error() : Errorf("node %d has no map stream", id.value());
}

void Server::KeepAliveTick() {
  std::vector<std::shared_ptr<Poll>> due;
  {
    WriterLock lk(fan_mu_);
    due = wheel_[wheel_next_];
    wheel_next_ = (wheel_next_ + 1) % wheel_.size();
  }
  if (!due.empty()) {
    corvcfg::MapResponse ka;
    ka.KeepAlive = true;
    BroadcastTo(std::move(due), [](const Poll&) -> std::optional<std::string> { return ""; },
                [&](const Poll&) { return ka; });
  }
  keepalive_timer_->Reset(wheel_tick_);
}

void Server::ExpiryTick() {
  const Time now = clock_->Now();
  if (Result<std::shared_ptr<const Snapshot>> view = View(); view.ok()) {
    for (const auto& np : (*view)->nodes) {
      const NodeRecord& n = *np;
      if (!n.KeyExpiry.IsZero() && !n.KeyExpiry.Before(expiry_checked_) && n.KeyExpiry.Before(now)) {
        NodeChanged(n.ID, true);
      }
    }
    expiry_checked_ = now;
  }
  expiry_timer_->Reset(kExpiryCheckInterval);
}

void Server::ReapEphemeral() {
  const Time now = clock_->Now();
  if (Result<std::shared_ptr<const Snapshot>> view = View(); view.ok()) {
    for (const auto& np : (*view)->nodes) {
      const NodeRecord& n = *np;
      if (!n.Ephemeral || IsOnline(n.ID)) continue;
      const Time since = n.LastSeen.IsZero() ? n.Created : n.LastSeen;
      if (now.Sub(since) >= opts_.ephemeral_timeout) {
        logf_("devnet-control: removing ephemeral node %d, offline since %v", n.ID.value(), since.String());
        if (!WriteDeletion(n.ID)) NodeRemoved(n.ID);
      }
    }
  }
  reap_timer_->Reset(std::min<Duration>(opts_.ephemeral_timeout, 10 * kSecond));
}

// ---- side requests ----

namespace {

// What set-dns takes: the DNS-01 challenge of a certificate, whose record a
// certificate authority reads.
constexpr std::string_view kACMEChallengeLabel = "_acme-challenge.";
// One TXT string.
constexpr size_t kMaxTXTValue = 255;
// Records a node may hold; its own names are few (the challenge of its
// certificate domain, of each earlier one).
constexpr size_t kMaxDNSRecordsPerNode = 4;

// The name in the form the store keeps: lower case, no final dot.
std::string CanonicalDNSName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string Server::CertDomain(const NodeRecord& n) const { return n.Host + "." + opts_.dns_suffix; }

void Server::HandleSetDNS(const key::MachinePublic& peer, const std::string& body,
                          std::shared_ptr<http2serve::ResponseWriter> w) {
  corvcfg::SetDNSRequest req;
  if (Error err = wire::Unmarshal(body, &req)) return ReplyError(*w, 400, "bad set-dns request: " + err.Message());
  int status = 0;
  Result<NodeRecord> n = BoundNode(peer, req.NodeKey, &status);
  if (!n.ok()) return ReplyError(*w, status, status == 401 ? "unknown node key" : n.error().Message());
  if (req.Name.empty() || req.Type.empty()) return ReplyError(*w, 400, "set-dns: name and type are required");
  if (req.Type != "TXT") return ReplyError(*w, 400, "set-dns: only TXT records are accepted");
  if (req.Value.size() > kMaxTXTValue) {
    return ReplyError(*w, 400, Sprintf("set-dns: the value is longer than %d bytes", kMaxTXTValue));
  }
  const std::string name = CanonicalDNSName(req.Name);
  const std::string own = CanonicalDNSName(std::string(kACMEChallengeLabel) + CertDomain(*n));
  if (name != own) {
    return ReplyError(*w, 403, Sprintf("set-dns: %s is not this node's name; it may set only %s", req.Name, own));
  }
  if (opts_.txt_sink) {
    if (Error err = opts_.txt_sink(req.Name, req.Value)) return ReplyError(*w, 502, "set-dns: forwarding failed");
  }
  Error err = store_.SetDNSRecord(
      {.Name = name, .Type = req.Type, .Value = req.Value, .Node = n->ID, .Updated = clock_->Now()},
      kMaxDNSRecordsPerNode);
  if (Is(err, ErrConflict())) return ReplyError(*w, 403, "set-dns: the record belongs to another node");
  if (Is(err, ErrTooMany())) return ReplyError(*w, 403, "set-dns: " + err.Message());
  if (err) return ReplyError(*w, 500, "store failure");
  ReplyJSON(*w, corvcfg::SetDNSResponse{});
}

void Server::HandleSetDeviceAttr(const key::MachinePublic& peer, const std::string& body,
                                 std::shared_ptr<http2serve::ResponseWriter> w) {
  corvcfg::SetDeviceAttributesRequest req;
  if (Error err = wire::Unmarshal(body, &req)) {
    return ReplyError(*w, 400, "bad set-device-attr request: " + err.Message());
  }
  int status = 0;
  Result<NodeRecord> n = BoundNode(peer, req.NodeKey, &status);
  if (!n.ok()) return ReplyError(*w, status, status == 401 ? "unknown node key" : n.error().Message());
  std::map<std::string, std::optional<std::string>> changes;
  if (req.Update) {
    for (const auto& [k, v] : *req.Update) {
      const std::string raw = *wire::Marshal(v);
      if (raw == "null") {
        changes[k] = std::nullopt;
      } else {
        changes[k] = raw;
      }
    }
  }
  if (Error err = store_.SetDeviceAttrs(n->ID, changes)) return ReplyError(*w, 500, "store failure");
  Reply(*w, 200, "", "");
}

}  // namespace halvern::devcontrol
