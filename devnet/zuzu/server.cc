#include "devnet/zuzu/server.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>

#include "base/sprintf.h"
#include "runtime/task.h"
#include "zuzu/info.h"

namespace halvern::devzuzu {

using zuzu::FrameType;

namespace {

constexpr Duration kHandshakeTimeout = 10 * kSecond;
// Room for a full TLS record of frames queued for one client.
constexpr size_t kWriteBufferSize = 16 << 10;

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

class Server::Session {
 public:
  Session(std::shared_ptr<netio::Conn> conn, std::shared_ptr<zuzu::BufReader> br)
      : conn_(conn), br_(std::move(br)), bw_(conn, kWriteBufferSize) {}

  netio::Conn& conn() { return *conn_; }
  zuzu::BufReader& reader() { return *br_; }

  // One frame made of the parts given, flushed unless the caller flushes
  // later; a failed write closes the stream, so the session's reader ends
  // too.
  Error Write(FrameType t, std::span<const uint8_t> a, std::span<const uint8_t> b = {}, bool flush = true)
      HV_EXCLUDES(wmu_) {
    Error err = [&] {
      MutexLock lock(wmu_);
      HV_RETURN_IF_ERROR(zuzu::WriteFrameHeader(bw_, t, static_cast<uint32_t>(a.size() + b.size())));
      HV_RETURN_IF_ERROR(bw_.Write(a));
      HV_RETURN_IF_ERROR(bw_.Write(b));
      return flush ? bw_.Flush() : Error();
    }();
    if (err) Close();
    return err;
  }
  void Flush() HV_EXCLUDES(wmu_) {
    Error err = [&] {
      MutexLock lock(wmu_);
      return bw_.Flush();
    }();
    if (err) Close();
  }

  void Close() { conn_->Close(); }

  void StartKeepAlive(Duration every) {
    keep_alive_ = Go("zuzu-keepalive", [this, every] {
      for (;;) {
        {
          MutexLock lock(ka_mu_);
          const auto deadline = std::chrono::steady_clock::now() + every;
          while (!ka_stop_ && ka_cv_.WaitUntil(ka_mu_, deadline)) {
          }
          if (ka_stop_) return;
        }
        if (Write(FrameType::kKeepAlive, {})) return;
      }
    });
  }
  void StopKeepAlive() {
    {
      MutexLock lock(ka_mu_);
      ka_stop_ = true;
      ka_cv_.SignalAll();
    }
    keep_alive_.Join();
  }

  void NoteSender(const key::NodePublic& k) HV_EXCLUDES(senders_mu_) {
    MutexLock lock(senders_mu_);
    senders_.insert(k);
  }
  std::set<key::NodePublic> Senders() HV_EXCLUDES(senders_mu_) {
    MutexLock lock(senders_mu_);
    return senders_;
  }

  key::NodePublic key;
  zuzu::ClientInfo info;
  bool may_watch = false;

 private:
  const std::shared_ptr<netio::Conn> conn_;
  const std::shared_ptr<zuzu::BufReader> br_;

  Mutex wmu_;
  zuzu::BufWriter bw_ HV_GUARDED_BY(wmu_);

  Mutex ka_mu_;
  CondVar ka_cv_;
  bool ka_stop_ HV_GUARDED_BY(ka_mu_) = false;
  Task keep_alive_;

  Mutex senders_mu_;
  // Who sent to this client; they hear "peer gone" when it leaves.
  std::set<key::NodePublic> senders_ HV_GUARDED_BY(senders_mu_);
};

Server::Server(key::NodePrivate priv, ServerOptions opts)
    : private_key_(std::move(priv)), public_key_(private_key_.Public()), opts_(std::move(opts)) {}

Server::~Server() { Close(); }

void Server::Close() {
  std::vector<std::shared_ptr<Session>> live;
  {
    MutexLock lock(mu_);
    closed_ = true;
    live = live_;
  }
  for (auto& s : live) s->Close();
}

Error Server::Accept(std::shared_ptr<netio::Conn> conn, std::shared_ptr<zuzu::BufReader> br) {
  Result<std::shared_ptr<Session>> s = Handshake(conn, std::move(br));
  if (!s.ok()) {
    conn->Close();
    return s.error();
  }
  {
    MutexLock lock(mu_);
    if (closed_) {
      conn->Close();
      return netio::ErrClosed();
    }
    live_.push_back(*s);
  }
  // Registered before the server info goes out, so a client holding it can
  // be reached.
  Register(*s);
  const zuzu::ServerInfo si{.version = zuzu::kProtocolVersion,
                            .token_bucket_bytes_per_second = opts_.token_bucket_bytes_per_second,
                            .token_bucket_bytes_burst = opts_.token_bucket_bytes_burst};
  Error err = (*s)->Write(FrameType::kServerInfo, private_key_.SealTo((*s)->key, AsBytes(si.MarshalJSON())));
  (*s)->StartKeepAlive(opts_.keep_alive);
  if (!err) err = Serve(*s);
  (*s)->Close();
  (*s)->StopKeepAlive();
  Unregister(*s);
  return err;
}

Result<std::shared_ptr<Server::Session>> Server::Handshake(std::shared_ptr<netio::Conn> conn,
                                                           std::shared_ptr<zuzu::BufReader> br) {
  auto s = std::make_shared<Session>(conn, std::move(br));
  (void)conn->SetDeadline(Time::Now().Add(kHandshakeTimeout));
  std::vector<uint8_t> greeting(zuzu::kMagic.begin(), zuzu::kMagic.end());
  public_key_.AppendTo(greeting);
  HV_RETURN_IF_ERROR(s->Write(FrameType::kServerKey, greeting));

  std::vector<uint8_t> buf(zuzu::kMaxInfoLen);
  zuzu::ReadFrameResult f = zuzu::ReadFrame(s->reader(), zuzu::kMaxInfoLen, buf);
  if (f.err) return Errorf("reading client info: %w", f.err);
  if (f.header.type != FrameType::kClientInfo) return Errorf("unexpected frame type %d, want client info",
                                                            static_cast<int>(f.header.type));
  if (f.header.len < zuzu::kKeyLen + zuzu::kNonceLen) return Error::New("short client info frame");
  buf.resize(f.header.len);
  s->key = key::NodePublicFromRaw32(std::span(buf).first(zuzu::kKeyLen));
  if (s->key.IsZero()) return Error::New("client info with the zero key");
  std::optional<std::vector<uint8_t>> clear = private_key_.OpenFrom(s->key, std::span(buf).subspan(zuzu::kKeyLen));
  if (!clear) return Errorf("client info from %v does not open", s->key.ShortString());
  HV_ASSIGN_OR_RETURN(s->info, zuzu::ParseClientInfo(
                                   std::string_view(reinterpret_cast<const char*>(clear->data()), clear->size())));
  s->may_watch = !opts_.mesh_key.IsZero() && opts_.mesh_key.Equal(s->info.mesh_key);
  (void)conn->SetDeadline(Time());
  return s;
}

Error Server::Serve(const std::shared_ptr<Session>& s) {
  std::vector<uint8_t> buf;
  // Packets forwarded and not yet flushed: a burst from this client goes out
  // in few TLS records, flushed before its reader would wait.
  struct Unflushed {
    std::vector<std::shared_ptr<Session>> sessions;
    void Flush() {
      for (auto& d : sessions) d->Flush();
      sessions.clear();
    }
    ~Unflushed() { Flush(); }
  } unflushed;
  for (;;) {
    if (s->reader().Buffered() < zuzu::kFrameHeaderLen) unflushed.Flush();
    HV_ASSIGN_OR_RETURN(zuzu::FrameHeader h, zuzu::ReadFrameHeader(s->reader()));
    if (h.len > zuzu::kMaxFrameRead) return Errorf("client frame of %d bytes", h.len);
    buf.resize(h.len);
    HV_RETURN_IF_ERROR(s->reader().ReadFull(buf));
    switch (h.type) {
      case FrameType::kSendPacket:
        if (buf.size() < zuzu::kKeyLen) break;
        if (auto dst = Forward(*s, buf); dst && std::find(unflushed.sessions.begin(), unflushed.sessions.end(),
                                                             dst) == unflushed.sessions.end()) {
          unflushed.sessions.push_back(std::move(dst));
        }
        break;
      case FrameType::kPing:
        if (buf.size() >= zuzu::kPingLen) HV_RETURN_IF_ERROR(s->Write(FrameType::kPong, std::span(buf).first(8)));
        break;
      case FrameType::kWatchConns:
        if (s->may_watch) StartWatching(s);
        break;
      default:  // preferred flags, pongs and unknown frames need no answer here
        break;
    }
  }
}

void Server::Register(const std::shared_ptr<Session>& s) {
  std::shared_ptr<Session> replaced;
  std::vector<std::shared_ptr<Session>> watchers;
  {
    MutexLock lock(mu_);
    auto [it, inserted] = clients_.try_emplace(s->key, s);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = s;
    }
    watchers = watchers_;
  }
  if (replaced) {
    opts_.logf("zuzu: %s replaced its older connection", s->key.ShortString());
    replaced->Close();
  }
  std::vector<uint8_t> present;
  s->key.AppendTo(present);
  if (const netip::AddrPort ap = s->conn().RemoteAddr().ip; ap.IsValid()) {
    const std::array<uint8_t, 16> ip = ap.addr().As16();
    present.insert(present.end(), ip.begin(), ip.end());
    present.push_back(static_cast<uint8_t>(ap.port() >> 8));
    present.push_back(static_cast<uint8_t>(ap.port()));
    present.push_back(zuzu::kPeerPresentIsRegular);
  }
  for (auto& w : watchers) {
    if (w != s) w->Write(FrameType::kPeerPresent, present);
  }
}

void Server::Unregister(const std::shared_ptr<Session>& s) {
  bool was_current = false;
  std::vector<std::shared_ptr<Session>> tell;
  {
    MutexLock lock(mu_);
    live_.erase(std::remove(live_.begin(), live_.end(), s), live_.end());
    watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), s), watchers_.end());
    auto it = clients_.find(s->key);
    was_current = it != clients_.end() && it->second == s;
    if (!was_current) return;  // a newer connection of the key took over
    clients_.erase(it);
    for (const key::NodePublic& k : s->Senders()) {
      auto sender = clients_.find(k);
      if (sender != clients_.end()) tell.push_back(sender->second);
    }
    for (auto& w : watchers_) {
      if (std::find(tell.begin(), tell.end(), w) == tell.end()) tell.push_back(w);
    }
  }
  const uint8_t reason = static_cast<uint8_t>(zuzu::PeerGoneReason::kDisconnected);
  for (auto& t : tell) t->Write(FrameType::kPeerGone, s->key.Raw32(), std::span<const uint8_t>(&reason, 1));
}

std::shared_ptr<Server::Session> Server::Forward(Session& from, std::span<const uint8_t> payload) {
  const key::NodePublic dst_key = key::NodePublicFromRaw32(payload.first(zuzu::kKeyLen));
  std::shared_ptr<Session> dst = Find(dst_key);
  if (!dst) {
    const uint8_t reason = static_cast<uint8_t>(zuzu::PeerGoneReason::kNotHere);
    from.Write(FrameType::kPeerGone, dst_key.Raw32(), std::span<const uint8_t>(&reason, 1));
    return nullptr;
  }
  dst->NoteSender(from.key);
  dst->Write(FrameType::kRecvPacket, from.key.Raw32(), payload.subspan(zuzu::kKeyLen), /*flush=*/false);
  return dst;
}

void Server::StartWatching(const std::shared_ptr<Session>& s) {
  std::vector<key::NodePublic> present;
  {
    MutexLock lock(mu_);
    if (std::find(watchers_.begin(), watchers_.end(), s) != watchers_.end()) return;
    watchers_.push_back(s);
    for (const auto& [k, c] : clients_) {
      if (c != s) present.push_back(k);
    }
  }
  for (const key::NodePublic& k : present) s->Write(FrameType::kPeerPresent, k.Raw32());
}

std::shared_ptr<Server::Session> Server::Find(const key::NodePublic& k) const {
  MutexLock lock(mu_);
  auto it = clients_.find(k);
  return it == clients_.end() ? nullptr : it->second;
}

bool Server::IsConnected(const key::NodePublic& k) const { return Find(k) != nullptr; }

Error Server::Inject(const key::NodePublic& to, FrameType type, std::span<const uint8_t> payload) {
  std::shared_ptr<Session> s = Find(to);
  if (!s) return Errorf("%v is not connected", to.ShortString());
  return s->Write(type, payload);
}

}  // namespace halvern::devzuzu
