/*
 * Relays packets between clients known by their public keys, one Session for each connection.
 * Accept runs a connection's whole life on its caller's task: handshake, registration under the
 * key, a read loop, then removal. A session's reader never writes to another connection: it queues
 * frames with Send, and the target's own writer task sends them, so a slow receiver loses frames
 * instead of stalling the sender. The server's mu_ guards the maps and lists of sessions, and
 * sessions are closed and sent to after it is released.
 */
#include "devnet/zuzu/server.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>
#include <string_view>

#include "base/sprintf.h"
#include "runtime/task.h"
#include "zuzu/info.h"

namespace halvern::devzuzu {

using zuzu::FrameType;

namespace {

// Room for a full TLS record of frames written at once.
constexpr size_t kWriteBufferSize = 16 << 10;
// The client-info buffer grows by at most this much per read: a peer that
// announces a large frame pins only what it has sent.
constexpr size_t kInfoReadStep = 4 << 10;

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads exactly len bytes, extending the buffer just before each read: for 10000 bytes it grows to
// 4096, 8192, then 10000. A length of zero returns an empty vector without reading.
Result<std::vector<uint8_t>> ReadGrowing(zuzu::BufReader& r, uint32_t len) {
  std::vector<uint8_t> out;
  while (out.size() < len) {
    const size_t have = out.size();
    out.resize(std::min<size_t>(len, have + kInfoReadStep));
    HV_RETURN_IF_ERROR(r.ReadFull(std::span(out).subspan(have)));
  }
  return out;
}

}  // namespace

// Used by two tasks: the one in Accept reads, and the writer task writes once the handshake is
// over. It holds references to the server's options and drop counter, so the server must outlive
// it.
class Server::Session {
 public:
  Session(std::shared_ptr<netio::Conn> conn, std::shared_ptr<zuzu::BufReader> br, const ServerOptions& opts,
          std::atomic<uint64_t>& dropped)
      : conn_(conn), br_(std::move(br)), opts_(opts), dropped_(dropped), bw_(conn, kWriteBufferSize) {}

  netio::Conn& conn() { return *conn_; }
  zuzu::BufReader& reader() { return *br_; }

  // Writes and flushes one frame on the caller's task: the handshake's, before
  // the writer starts.
  Error WriteNow(FrameType t, std::span<const uint8_t> payload) { return zuzu::WriteFrame(bw_, t, payload); }

  // Queues one frame made of the parts given. False when it was dropped: the
  // queue for its kind (packets, or other frames) is full, which is counted,
  // or the session has ended.
  bool Send(FrameType t, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) HV_EXCLUDES(mu_) {
    // Made, and dropped, outside the lock.
    OutFrame f{t, std::vector<uint8_t>(a.begin(), a.end())};
    f.payload.insert(f.payload.end(), b.begin(), b.end());
    MutexLock lock(mu_);
    if (closed_) return false;
    // Both kinds share one queue, which keeps their order, but each has its own limit. With a
    // depth of 4, four waiting packets still leave room for four pongs or peer notices.
    size_t& queued = t == FrameType::kRecvPacket ? queued_packets_ : queued_other_;
    if (queued >= opts_.send_queue_depth) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    queued++;
    queue_.push_back(std::move(f));
    cv_.Signal();
    return true;
  }

  // Starts the writer: the queued frames in order, and a keep-alive every
  // `every`.
  void StartWriter(Duration every) {
    // The task uses this session through a bare pointer, so Stop must join it before the session
    // is destroyed.
    writer_ = Go("zuzu-writer", [this, every] { WriteLoop(every); });
  }

  // Ends the session: closes the stream (so its reader ends) and the queue;
  // frames still queued are dropped.
  void Close() HV_EXCLUDES(mu_) {
    {
      // May be called repeatedly and from different tasks, the writer's included. The flag is set
      // before the connection closes, so a writer woken by either one finds the session ended.
      MutexLock lock(mu_);
      closed_ = true;
      cv_.SignalAll();
    }
    conn_->Close();
  }
  // Close, and wait for the writer.
  void Stop() {
    // Not for the writer task itself, which would wait for its own end; on a write error it calls
    // Close instead.
    Close();
    writer_.Join();
  }

  void NoteSender(const key::NodePublic& k) HV_EXCLUDES(senders_mu_) {
    MutexLock lock(senders_mu_);
    senders_.insert(k);
  }
  std::set<key::NodePublic> Senders() HV_EXCLUDES(senders_mu_) {
    MutexLock lock(senders_mu_);
    return senders_;
  }

  // These three are set during the handshake, before other tasks can see the session, and only
  // read afterwards, so they need no lock.
  key::NodePublic key;
  zuzu::ClientInfo info;
  bool may_watch = false;

 private:
  struct OutFrame {
    FrameType type;
    std::vector<uint8_t> payload;
  };

  void WriteLoop(Duration every) HV_EXCLUDES(mu_) {
    auto next_keep_alive = std::chrono::steady_clock::now() + every;
    for (;;) {
      std::deque<OutFrame> frames;
      {
        MutexLock lock(mu_);
        // Waits until the session ends, a frame is queued or the keep-alive is due. The condition
        // is tested before the first wait, so frames queued before the writer started go out at
        // once.
        while (!closed_ && queue_.empty() && cv_.WaitUntil(mu_, next_keep_alive)) {
        }
        if (closed_) return;
        // Taking the whole queue lets Send go on during a slow write. The counts cover waiting
        // frames only, so a further full depth can queue up behind the batch being written.
        frames.swap(queue_);
        queued_packets_ = queued_other_ = 0;
      }
      // Checked after each batch, so steady traffic does not hold back keep-alives. The next one
      // is timed from now, so a long write is not followed by a burst of overdue ones.
      if (const auto now = std::chrono::steady_clock::now(); now >= next_keep_alive) {
        frames.push_back({FrameType::kKeepAlive, {}});
        next_keep_alive = now + every;
      }
      if (Error err = Write(frames)) {
        opts_.logf("zuzu: %v: write: %v; closing", key.ShortString(), err);
        // Closing the connection also makes the reader's next read fail, which brings Accept to
        // its cleanup.
        Close();
        return;
      }
    }
  }

  // The frames, each within the write timeout, then one flush.
  Error Write(const std::deque<OutFrame>& frames) {
    for (const OutFrame& f : frames) {
      (void)conn_->SetWriteDeadline(Time::Now().Add(opts_.write_timeout));
      HV_RETURN_IF_ERROR(zuzu::WriteFrameHeader(bw_, f.type, static_cast<uint32_t>(f.payload.size())));
      HV_RETURN_IF_ERROR(bw_.Write(f.payload));
    }
    (void)conn_->SetWriteDeadline(Time::Now().Add(opts_.write_timeout));
    return bw_.Flush();
  }

  const std::shared_ptr<netio::Conn> conn_;
  const std::shared_ptr<zuzu::BufReader> br_;
  const ServerOptions& opts_;
  std::atomic<uint64_t>& dropped_;
  // The handshake's, then the writer task's alone.
  zuzu::BufWriter bw_;
  Task writer_;

  Mutex mu_;
  CondVar cv_;  // a frame was queued, or the session ended
  bool closed_ HV_GUARDED_BY(mu_) = false;
  std::deque<OutFrame> queue_ HV_GUARDED_BY(mu_);
  // Under mu_, the two counts add up to the size of queue_.
  size_t queued_packets_ HV_GUARDED_BY(mu_) = 0;
  size_t queued_other_ HV_GUARDED_BY(mu_) = 0;

  Mutex senders_mu_;
  // Who sent to this client; they hear "peer gone" when it leaves.
  std::set<key::NodePublic> senders_ HV_GUARDED_BY(senders_mu_);
};

// The public key is derived from the member, not the moved-from argument, so private_key_ must be
// declared before public_key_.
Server::Server(key::NodePrivate priv, ServerOptions opts)
    : private_key_(std::move(priv)), public_key_(private_key_.Public()), opts_(std::move(opts)) {}

Server::~Server() { Close(); }

// Does not wait for running Accept calls; they end on their own tasks once their connections are
// closed. A connection still in its handshake is not in live_ and is turned away by Accept's own
// check of closed_.
void Server::Close() {
  std::vector<std::shared_ptr<Session>> live;
  {
    MutexLock lock(mu_);
    closed_ = true;
    live = live_;
  }
  for (auto& s : live) s->Close();
}

// Blocks until the session ends and always returns an error, even after an ordinary hang-up, since
// the read loop has no other way out.
Error Server::Accept(std::shared_ptr<netio::Conn> conn, std::shared_ptr<zuzu::BufReader> br) {
  Result<std::shared_ptr<Session>> s = Handshake(conn, std::move(br));
  if (!s.ok()) {
    conn->Close();
    return s.error();
  }
  {
    // Testing closed_ and joining live_ under one lock leaves no gap: either Close finds the
    // session in the list, or the session finds the server closed.
    MutexLock lock(mu_);
    if (closed_) {
      conn->Close();
      return netio::ErrClosed();
    }
    live_.push_back(*s);
  }
  // The server info heads the queue, and goes out once the client is
  // registered, so a client holding it can be reached.
  const zuzu::ServerInfo si{.version = zuzu::kProtocolVersion,
                            .token_bucket_bytes_per_second = opts_.token_bucket_bytes_per_second,
                            .token_bucket_bytes_burst = opts_.token_bucket_bytes_burst};
  (*s)->Send(FrameType::kServerInfo, private_key_.SealTo((*s)->key, AsBytes(si.MarshalJSON())));
  // From here a newer connection of the same key may close this session. If that happens before
  // the writer starts, the writer sees closed_ and returns at once.
  Register(*s);
  (*s)->StartWriter(opts_.keep_alive);
  Error err = Serve(*s);
  (*s)->Stop();
  Unregister(*s);
  return err;
}

// Sends the server key, then reads and opens the client info. One deadline spans all these steps
// and is lifted at the end, so that an idle client is not cut off later.
Result<std::shared_ptr<Server::Session>> Server::Handshake(std::shared_ptr<netio::Conn> conn,
                                                           std::shared_ptr<zuzu::BufReader> br) {
  auto s = std::make_shared<Session>(conn, std::move(br), opts_, dropped_);
  (void)conn->SetDeadline(Time::Now().Add(opts_.handshake_timeout));
  std::vector<uint8_t> greeting(zuzu::kMagic.begin(), zuzu::kMagic.end());
  public_key_.AppendTo(greeting);
  HV_RETURN_IF_ERROR(s->WriteNow(FrameType::kServerKey, greeting));

  Result<zuzu::FrameHeader> h = zuzu::ReadFrameHeader(s->reader());
  if (!h.ok()) return Errorf("reading client info: %w", h.error());
  if (h->type != FrameType::kClientInfo) {
    return Errorf("unexpected frame type %d, want client info", static_cast<int>(h->type));
  }
  // Both bounds are checked before the body is read; the lower one also makes the split into key
  // and sealed part below valid.
  if (h->len < zuzu::kKeyLen + zuzu::kNonceLen) return Error::New("short client info frame");
  if (h->len > zuzu::kMaxInfoLen) {
    return Errorf("reading client info: frame header size %d exceeds reader limit of %d", h->len, zuzu::kMaxInfoLen);
  }
  Result<std::vector<uint8_t>> info = ReadGrowing(s->reader(), h->len);
  if (!info.ok()) return Errorf("reading client info: %w", info.error());
  const std::vector<uint8_t>& buf = *info;
  // The key arrives in the clear and is only a claim until the rest of the frame opens with it.
  s->key = key::NodePublicFromRaw32(std::span(buf).first(zuzu::kKeyLen));
  if (s->key.IsZero()) return Error::New("client info with the zero key");
  std::optional<std::vector<uint8_t>> clear = private_key_.OpenFrom(s->key, std::span(buf).subspan(zuzu::kKeyLen));
  if (!clear) return Errorf("client info from %v does not open", s->key.ShortString());
  HV_ASSIGN_OR_RETURN(s->info, zuzu::ParseClientInfo(
                                   std::string_view(reinterpret_cast<const char*>(clear->data()), clear->size())));
  // Without the zero test, a server with no mesh key would match clients that sent none, and let
  // them watch.
  s->may_watch = !opts_.mesh_key.IsZero() && opts_.mesh_key.Equal(s->info.mesh_key);
  (void)conn->SetDeadline(Time());
  return s;
}

// Frames too short for their type, and watch requests without the right to watch, are ignored and
// the connection goes on. An oversized frame or a read error ends it. The buffer is reused for the
// next frame because Send copies what it queues.
Error Server::Serve(const std::shared_ptr<Session>& s) {
  std::vector<uint8_t> buf;
  for (;;) {
    HV_ASSIGN_OR_RETURN(zuzu::FrameHeader h, zuzu::ReadFrameHeader(s->reader()));
    if (h.len > zuzu::kMaxFrameRead) return Errorf("client frame of %d bytes", h.len);
    buf.resize(h.len);
    HV_RETURN_IF_ERROR(s->reader().ReadFull(buf));
    switch (h.type) {
      case FrameType::kSendPacket:
        if (buf.size() >= zuzu::kKeyLen) Forward(*s, buf);
        break;
      case FrameType::kPing:
        if (buf.size() >= zuzu::kPingLen) s->Send(FrameType::kPong, std::span(buf).first(zuzu::kPingLen));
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
    // try_emplace leaves an existing entry alone, so the older session can be taken out and closed
    // once the lock is released.
    auto [it, inserted] = clients_.try_emplace(s->key, s);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = s;
    }
    // Copied under the same lock that adds the client: a watcher is either in this copy or finds
    // the new key in its own snapshot in StartWatching.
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
    // High byte first: port 443 goes out as 0x01, 0xBB.
    present.push_back(static_cast<uint8_t>(ap.port() >> 8));
    present.push_back(static_cast<uint8_t>(ap.port()));
    present.push_back(zuzu::kPeerPresentIsRegular);
  }
  for (auto& w : watchers) {
    if (w != s) w->Send(FrameType::kPeerPresent, present);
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
    // If B replaced A under one key, A's exit must neither remove B's entry nor announce the peer
    // as gone.
    if (!was_current) return;  // a newer connection of the key took over
    clients_.erase(it);
    // Takes senders_mu_ while holding mu_; taking them in the opposite order elsewhere could
    // deadlock. The client's own entry is already erased, so one that sent to itself is not told.
    for (const key::NodePublic& k : s->Senders()) {
      auto sender = clients_.find(k);
      if (sender != clients_.end()) tell.push_back(sender->second);
    }
    for (auto& w : watchers_) {
      // A watcher that also sent to this client gets one notice, not two.
      if (std::find(tell.begin(), tell.end(), w) == tell.end()) tell.push_back(w);
    }
  }
  const uint8_t reason = static_cast<uint8_t>(zuzu::PeerGoneReason::kDisconnected);
  for (auto& t : tell) t->Send(FrameType::kPeerGone, s->key.Raw32(), std::span<const uint8_t>(&reason, 1));
}

// The payload is the destination key followed by the packet, and the caller has checked that the
// key fits. The receiver gets the sender's key from its session in that place, so a frame cannot
// name another sender.
void Server::Forward(Session& from, std::span<const uint8_t> payload) {
  const key::NodePublic dst_key = key::NodePublicFromRaw32(payload.first(zuzu::kKeyLen));
  std::shared_ptr<Session> dst = Find(dst_key);
  if (!dst) {
    const uint8_t reason = static_cast<uint8_t>(zuzu::PeerGoneReason::kNotHere);
    from.Send(FrameType::kPeerGone, dst_key.Raw32(), std::span<const uint8_t>(&reason, 1));
    return;
  }
  // Noted even if the packet is then dropped; the sender is not told of a drop.
  dst->NoteSender(from.key);
  dst->Send(FrameType::kRecvPacket, from.key.Raw32(), payload.subspan(zuzu::kKeyLen));
}

void Server::StartWatching(const std::shared_ptr<Session>& s) {
  std::vector<key::NodePublic> present;
  {
    MutexLock lock(mu_);
    // A repeated request changes nothing and sends no second list.
    if (std::find(watchers_.begin(), watchers_.end(), s) != watchers_.end()) return;
    watchers_.push_back(s);
    for (const auto& [k, c] : clients_) {
      if (c != s) present.push_back(k);
    }
  }
  for (const key::NodePublic& k : present) s->Send(FrameType::kPeerPresent, k.Raw32());
}

// The returned pointer keeps the session alive after the lock is released, but it may already be
// closed; Send then returns false.
std::shared_ptr<Server::Session> Server::Find(const key::NodePublic& k) const {
  MutexLock lock(mu_);
  auto it = clients_.find(k);
  return it == clients_.end() ? nullptr : it->second;
}

bool Server::IsConnected(const key::NodePublic& k) const { return Find(k) != nullptr; }

// Success means the frame was queued, not that it reached the client.
Error Server::Inject(const key::NodePublic& to, FrameType type, std::span<const uint8_t> payload) {
  std::shared_ptr<Session> s = Find(to);
  if (!s) return Errorf("%v is not connected", to.ShortString());
  if (!s->Send(type, payload)) return Errorf("%v: send queue full or session ended", to.ShortString());
  return Error();
}

}  // namespace halvern::devzuzu
