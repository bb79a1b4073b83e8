#include "zuzu/client.h"

#include <algorithm>
#include <cstring>

#include "base/sprintf.h"
#include "zuzu/info.h"

namespace halvern::zuzu {
namespace {

uint32_t BigEndian32(std::span<const uint8_t> b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

PingData FirstPingBytes(std::span<const uint8_t> p) {
  PingData d;
  std::copy_n(p.begin(), d.size(), d.begin());
  return d;
}

}  // namespace

const Error& ErrRateLimited() {
  static const Error& e = *new Error(Error::New("packet dropped by send rate limit"));
  return e;
}

Client::Client(const key::NodePrivate& priv, std::shared_ptr<netio::Conn> nc, std::shared_ptr<BufReader> br,
               std::shared_ptr<BufWriter> bw, logger::Logf logf, ClientOptions opts)
    : private_key_(priv),
      public_key_(priv.Public()),
      logf_(std::move(logf)),
      nc_(std::move(nc)),
      br_(std::move(br)),
      opts_(std::move(opts)),
      clock_(opts_.clock),
      bw_(std::move(bw)) {}

Result<std::unique_ptr<Client>> Client::New(const key::NodePrivate& priv, std::shared_ptr<netio::Conn> nc,
                                            std::shared_ptr<BufReader> br, std::shared_ptr<BufWriter> bw,
                                            logger::Logf logf, ClientOptions opts) {
  if (!ValidAppName(opts.app_name)) return Errorf("invalid AppName %.40q", opts.app_name);
  std::unique_ptr<Client> c(new Client(priv, std::move(nc), std::move(br), std::move(bw), std::move(logf),
                                       std::move(opts)));
  if (!c->opts_.server_pub.IsZero()) {
    c->server_key_ = c->opts_.server_pub;
  } else if (Error err = c->RecvServerKey()) {
    return Errorf("zuzu.Client: failed to receive server key: %v", err);
  }
  if (Error err = c->SendClientKey()) return Errorf("zuzu.Client: failed to send client key: %v", err);
  return c;
}

Error Client::RecvServerKey() {
  std::array<uint8_t, kServerKeyLen> buf{};
  ReadFrameResult r = ReadFrame(*br_, kMaxServerKeyFrame, buf);
  if (r.err && !Is(r.err, ErrShortBuffer())) return r.err;
  if (r.header.len < kServerKeyLen || r.header.type != FrameType::kServerKey ||
      !std::equal(kMagic.begin(), kMagic.end(), buf.begin())) {
    return Error::New("invalid server greeting");
  }
  server_key_ = key::NodePublicFromRaw32(std::span<const uint8_t>(buf).subspan(kMagic.size()));
  // Nothing can be sealed to it; refused here rather than failing in SealTo.
  if (server_key_.IsZero()) return Error::New("server greeting with the zero key");
  return Error();
}

Error Client::SendClientKey() {
  ClientInfo info{.mesh_key = opts_.mesh_key,
                  .version = kProtocolVersion,
                  .can_ack_pings = opts_.can_ack_pings,
                  .is_prober = opts_.is_prober,
                  .app_name = opts_.app_name};
  const std::string json = info.MarshalJSON();
  std::vector<uint8_t> payload;
  public_key_.AppendTo(payload);
  const std::vector<uint8_t> sealed =
      private_key_.SealTo(server_key_, std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  payload.insert(payload.end(), sealed.begin(), sealed.end());
  MutexLock lock(wmu_);
  return WriteFrame(*bw_, FrameType::kClientInfo, payload);
}

Error Client::Send(const key::NodePublic& dst, std::span<const uint8_t> pkt) {
  Error err = [&]() -> Error {
    if (pkt.size() > kMaxPacketSize) return Errorf("packet too big: %d", pkt.size());
    MutexLock lock(wmu_);
    if (rate_ && !rate_->AllowN(static_cast<double>(kFrameHeaderLen + kKeyLen + pkt.size()))) {
      return ErrRateLimited();
    }
    HV_RETURN_IF_ERROR(WriteFrameHeader(*bw_, FrameType::kSendPacket, static_cast<uint32_t>(kKeyLen + pkt.size())));
    HV_RETURN_IF_ERROR(bw_->Write(dst.Raw32()));
    HV_RETURN_IF_ERROR(bw_->Write(pkt));
    return bw_->Flush();
  }();
  return err ? Errorf("zuzu.Send: %w", err) : Error();
}

Error Client::WriteSmallFrame(FrameType t, std::span<const uint8_t> payload) {
  MutexLock lock(wmu_);
  HV_RETURN_IF_ERROR(WriteFrameHeader(*bw_, t, static_cast<uint32_t>(payload.size())));
  HV_RETURN_IF_ERROR(bw_->Write(payload));
  return bw_->Flush();
}

Error Client::SendPing(const PingData& data) { return WriteSmallFrame(FrameType::kPing, data); }
Error Client::SendPong(const PingData& data) { return WriteSmallFrame(FrameType::kPong, data); }
Error Client::WatchConnectionChanges() { return WriteSmallFrame(FrameType::kWatchConns, {}); }

Error Client::NotePreferred(bool preferred) {
  const uint8_t b = preferred ? 0x01 : 0x00;
  Error err = WriteSmallFrame(FrameType::kNotePreferred, std::span<const uint8_t>(&b, 1));
  return err ? Errorf("zuzu.NotePreferred: %v", err) : Error();
}

Result<netip::AddrPort> Client::LocalAddr() const {
  {
    MutexLock lock(err_mu_);
    if (read_err_) return read_err_;
  }
  if (!nc_) return Error::New("nil conn");
  const netio::Addr a = nc_->LocalAddr();
  if (a.String().empty()) return Error::New("nil addr");
  return netip::ParseAddrPort(a.String());
}

Result<ReceivedMessage> Client::Recv() {
  {
    MutexLock lock(err_mu_);
    if (read_err_) return read_err_;
  }
  for (;;) {
    Result<std::optional<ReceivedMessage>> m = ReadOne();
    if (!m.ok()) {
      Error err = Errorf("zuzu.Recv: %w", m.error());
      MutexLock lock(err_mu_);
      read_err_ = err;
      return err;
    }
    if (*m) return std::move(**m);
  }
}

Result<std::optional<ReceivedMessage>> Client::ReadOne() {
  (void)nc_->SetReadDeadline(clock_.Now().Add(kRecvTimeout));
  if (peeked_ > 0) {
    Error err;
    const size_t n = br_->Discard(peeked_, &err);
    if (err || n != peeked_) {
      return Errorf("bufio.Reader.Discard(%d bytes): got %v, %v", peeked_, n, err);
    }
    peeked_ = 0;
  }
  HV_ASSIGN_OR_RETURN(FrameHeader h, ReadFrameHeader(*br_));
  if (h.len > kMaxFrameRead) return Errorf("unexpectedly large frame of %d bytes returned", h.len);
  std::span<const uint8_t> p;
  if (h.len <= br_->Size()) {
    HV_ASSIGN_OR_RETURN(p, br_->Peek(h.len));
    peeked_ = h.len;
  } else {
    big_frame_.resize(h.len);
    HV_RETURN_IF_ERROR(br_->ReadFull(big_frame_));
    p = big_frame_;
  }
  using Msg = std::optional<ReceivedMessage>;
  switch (h.type) {
    case FrameType::kServerInfo: {
      HV_ASSIGN_OR_RETURN(ReceivedMessage m, ParseServerInfo(p));
      return Msg(std::move(m));
    }
    case FrameType::kRecvPacket:
      if (p.size() < kKeyLen) {
        logf_("[unexpected] dropping short packet from ZUZU server");
        return Msg();
      }
      return Msg(ReceivedPacket{key::NodePublicFromRaw32(p.first(kKeyLen)), p.subspan(kKeyLen)});
    case FrameType::kKeepAlive:
      return Msg(KeepAliveMessage{});
    case FrameType::kPeerGone:
      if (p.size() < kKeyLen) {
        logf_("[unexpected] dropping short peerGone frame from ZUZU server");
        return Msg();
      }
      return Msg(PeerGoneMessage{key::NodePublicFromRaw32(p.first(kKeyLen)),
                                 p.size() > kKeyLen ? PeerGoneReason{p[kKeyLen]} : PeerGoneReason::kDisconnected});
    case FrameType::kPeerPresent:
      return ParsePeerPresent(p);
    case FrameType::kPing:
      if (p.size() < kPingLen) {
        logf_("[unexpected] dropping short ping frame");
        return Msg();
      }
      return Msg(PingMessage{FirstPingBytes(p)});
    case FrameType::kPong:
      if (p.size() < kPingLen) {
        logf_("[unexpected] dropping short pong frame");
        return Msg();
      }
      return Msg(PongMessage{FirstPingBytes(p)});
    case FrameType::kHealth:
      return Msg(HealthMessage{std::string(p.begin(), p.end())});
    case FrameType::kRestarting:
      if (p.size() < 8) {
        logf_("[unexpected] dropping short server restarting frame");
        return Msg();
      }
      return Msg(ServerRestartingMessage{BigEndian32(p) * kMillisecond, BigEndian32(p.subspan(4)) * kMillisecond});
    default:
      return Msg();
  }
}

Result<ReceivedMessage> Client::ParseServerInfo(std::span<const uint8_t> payload) {
  Error err = [&]() -> Error {
    if (payload.size() < kMinServerInfoLen) return Error::New("short serverInfo frame");
    if (payload.size() > kMaxServerInfoLen) return Error::New("long serverInfo frame");
    return Error();
  }();
  std::optional<std::vector<uint8_t>> clear;
  if (!err) {
    clear = private_key_.OpenFrom(server_key_, payload);
    if (!clear) err = Errorf("failed to open naclbox from server key %s", server_key_);
  }
  Result<ServerInfo> info = Error::New("unset");
  if (!err) {
    info = zuzu::ParseServerInfo(std::string_view(reinterpret_cast<const char*>(clear->data()), clear->size()));
    if (!info.ok()) err = Errorf("invalid JSON: %v", info.error());
  }
  if (err) return Errorf("invalid server info frame: %v", err);
  {
    MutexLock lock(wmu_);
    if (info->token_bucket_bytes_per_second == 0) {
      rate_.reset();
    } else {
      rate_ = std::make_unique<rate::Limiter>(static_cast<double>(info->token_bucket_bytes_per_second),
                                              static_cast<double>(info->token_bucket_bytes_burst), opts_.clock);
    }
  }
  return ReceivedMessage(ServerInfoMessage{info->token_bucket_bytes_per_second, info->token_bucket_bytes_burst});
}

std::optional<ReceivedMessage> Client::ParsePeerPresent(std::span<const uint8_t> p) {
  if (p.size() < kKeyLen) {
    logf_("[unexpected] dropping short peerPresent frame from ZUZU server");
    return std::nullopt;
  }
  PeerPresentMessage m{.key = key::NodePublicFromRaw32(p.first(kKeyLen))};
  std::span<const uint8_t> rest = p.subspan(kKeyLen);
  if (rest.size() < 18) return m;
  std::array<uint8_t, 16> ip;
  std::copy_n(rest.begin(), ip.size(), ip.begin());
  m.ip_port = netip::AddrPort(netip::Addr::From16(ip).Unmap(), static_cast<uint16_t>(rest[16] << 8 | rest[17]));
  rest = rest.subspan(18);
  if (rest.empty()) return m;
  m.flags = rest[0];
  rest = rest.subspan(1);
  if (rest.empty()) return m;
  const size_t n = rest[0];
  rest = rest.subspan(1);
  if (rest.size() < n) {
    logf_("[unexpected] short peerPresent app name from ZUZU server");
    return m;
  }
  std::string name(rest.begin(), rest.begin() + n);
  if (ValidAppName(name)) m.app_name = std::move(name);
  return m;
}

}  // namespace halvern::zuzu
