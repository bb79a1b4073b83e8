#include "halvern/bridge/deskstream_relay_transport.h"

#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "net/netio/host_port.h"
#include "net/netio/socket.h"
#include "net/sockopts/sockopts.h"

namespace halvern::bridge {
namespace {

constexpr uint8_t kDeskRelayMagic[4] = {'V', 'R', 'L', 'Y'};
constexpr uint8_t kDeskRelayVersion = 1;
constexpr int kDeskRelaySocketBuffer = 2 * 1024 * 1024;
constexpr Duration kDeskRelayWriteTimeout = 5 * kSecond;
constexpr Duration kDeskRelayRegisterWait = 1500 * kMillisecond;
constexpr Duration kDeskRelayKeepalive = 5 * kSecond;
constexpr Duration kDeskRelayResolveTimeout = 2 * kSecond;
constexpr Duration kDeskRelayNever = Duration(int64_t(1) << 62);

// Deadlines of connections are the system's wall-clock times.
qvtime::Clock& wallClock() {
  static qvtime::StdClock* c = new qvtime::StdClock();
  return *c;
}

Error closedDuringRegister() { return Error::New("relay: connection closed during register"); }

}  // namespace

// ---- datagrams ----

std::optional<deskRelayDatagram> parseDeskRelayDatagram(std::span<const uint8_t> d) {
  if (d.size() < kDeskRelayHeader || d.size() > kDeskRelayHeader + kDeskRelayMaxPayload) return std::nullopt;
  if (std::memcmp(d.data(), kDeskRelayMagic, 4) != 0 || d[4] != kDeskRelayVersion) return std::nullopt;
  if ((size_t(d[6]) << 8 | d[7]) != d.size()) return std::nullopt;
  const auto t = deskRelayType(d[5]);
  if (t != deskRelayType::data && t != deskRelayType::pong && t != deskRelayType::paired) return std::nullopt;
  return deskRelayDatagram{t, d.subspan(kDeskRelayHeader)};
}

Result<std::vector<uint8_t>> buildDeskRelayDatagram(deskRelayType t, std::span<const uint8_t> payload) {
  if (payload.size() > kDeskRelayMaxPayload) return Error::New("relay: frame too large");
  const size_t n = kDeskRelayHeader + payload.size();
  std::vector<uint8_t> d;
  d.reserve(n);
  d.insert(d.end(), kDeskRelayMagic, kDeskRelayMagic + 4);
  d.push_back(kDeskRelayVersion);
  d.push_back(uint8_t(t));
  d.push_back(uint8_t(n >> 8));
  d.push_back(uint8_t(n));
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

// ---- the relay address ----

bool deskRelayAddrGlobal(const netip::Addr& in) {
  static const netip::Prefix cgnat = netip::MustParsePrefix("100.64.0.0/10");
  const netip::Addr a = in.Unmap();
  return a.IsValid() && a.IsGlobalUnicast() && !a.IsPrivate() && !a.IsLoopback() && !a.IsLinkLocalUnicast() &&
         !a.IsMulticast() && !a.IsUnspecified() && !cgnat.Contains(a);
}

std::string deskRelayAllowKnob() { return envknob::Getenv("QV_DESK_RELAY_ALLOW"); }

Result<netip::AddrPort> checkDeskRelayAddr(const Context& ctx, std::string_view addr, std::string_view allow,
                                           const std::shared_ptr<netio::SystemResolver>& resolver) {
  HV_ASSIGN_OR_RETURN(auto hp, netio::SplitHostPort(addr));
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(hp.second.data(), hp.second.data() + hp.second.size(), port);
  if (ec != std::errc() || end != hp.second.data() + hp.second.size() || port == 0) {
    return Errorf("invalid port %q", hp.second);
  }
  std::vector<netip::Addr> addrs;
  if (Result<netip::Addr> ip = netip::ParseAddr(hp.first); ip.ok()) {
    addrs.push_back(*ip);
  } else {
    auto [rctx, cancel] = WithTimeout(ctx, kDeskRelayResolveTimeout);
    Result<std::vector<netip::Addr>> got = resolver->LookupNetIP(rctx, hp.first);
    cancel();
    if (!got.ok()) return got.error();
    addrs = std::move(*got);
    if (addrs.empty()) return Errorf("no address for %q", hp.first);
  }
  for (std::string_view rest = allow; !rest.empty();) {
    const size_t cut = rest.find_first_of(", ");
    const std::string_view item = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    Result<netip::AddrPort> ok = netip::ParseAddrPort(item);
    if (ok.ok() && ok->port() == port && ok->addr().Unmap() == addrs.front().Unmap()) {
      return netip::AddrPort(addrs.front().Unmap(), port);
    }
  }
  for (const netip::Addr& a : addrs) {
    if (!deskRelayAddrGlobal(a)) return Errorf("%s is not a global unicast address", a.String());
  }
  return netip::AddrPort(addrs.front().Unmap(), port);
}

// ---- the connection ----

deskRelayPacketConn::deskRelayPacketConn(std::shared_ptr<netio::PacketConn> sock, const netip::AddrPort& relay,
                                         uint8_t r, std::string t, std::shared_ptr<deskRelaySeal> seal,
                                         std::shared_ptr<qvtime::Clock> clock)
    : relayAddr(relay),
      role(r),
      ticket(std::move(t)),
      sock_(std::move(sock)),
      seal_(std::move(seal)),
      clock_(std::move(clock)) {}

deskRelayPacketConn::~deskRelayPacketConn() { (void)Close(); }

Result<std::shared_ptr<deskRelayPacketConn>> deskRelayPacketConn::dial(const netip::AddrPort& relay, uint8_t role,
                                                                       std::string ticket,
                                                                       std::shared_ptr<deskRelaySeal> seal,
                                                                       std::shared_ptr<qvtime::Clock> clock) {
  // Buffers are sized before the socket is bound; the relay's family decides
  // the socket's.
  const netio::Control buffers = [](std::string_view, std::string_view, int fd) -> Error {
    (void)sockopts::SetBufferSize(fd, sockopts::BufferDirection::kRead, kDeskRelaySocketBuffer);
    (void)sockopts::SetBufferSize(fd, sockopts::BufferDirection::kWrite, kDeskRelaySocketBuffer);
    return Error();
  };
  const bool v4 = relay.addr().Unmap().Is4();
  HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::PacketConn> sock,
                      netio::ListenUDP(netip::MustParseAddrPort(v4 ? "0.0.0.0:0" : "[::]:0"), buffers));
  return dialOver(std::move(sock), relay, role, std::move(ticket), std::move(seal), std::move(clock));
}

Result<std::shared_ptr<deskRelayPacketConn>> deskRelayPacketConn::dialOver(
    std::shared_ptr<netio::PacketConn> sock, const netip::AddrPort& relay, uint8_t role, std::string ticket,
    std::shared_ptr<deskRelaySeal> seal, std::shared_ptr<qvtime::Clock> clock) {
  if (!seal) {
    (void)sock->Close();
    return Error::New("relay: no seal");
  }
  std::shared_ptr<deskRelayPacketConn> c(
      new deskRelayPacketConn(std::move(sock), relay, role, std::move(ticket), std::move(seal), std::move(clock)));
  if (Error err = c->start()) {
    (void)c->Close();
    return err;
  }
  if (Error err = c->sendRegister(role, c->ticket, "relay: no PONG (UDP blocked or relay unreachable)")) {
    (void)c->Close();
    return err;
  }
  Error ka_err;
  {
    MutexLock l(c->tasksMu_);
    Result<Task> ka = TryGo("desk-relay-keepalive", [p = c.get()] { p->keepaliveLoop(); });
    if (ka.ok()) {
      c->keepalive_ = std::move(*ka);
    } else {
      ka_err = ka.error();
    }
  }
  if (ka_err) {
    (void)c->Close();
    return ka_err;
  }
  return c;
}

Error deskRelayPacketConn::start() {
  MutexLock l(tasksMu_);
  HV_ASSIGN_OR_RETURN(Task t, TryGo("desk-relay-reader", [this] { readLoop(); }));
  reader_ = std::move(t);
  return Error();
}

Error deskRelayPacketConn::writeFrame(deskRelayType t, std::span<const uint8_t> payload) {
  HV_ASSIGN_OR_RETURN(std::vector<uint8_t> d, buildDeskRelayDatagram(t, payload));
  MutexLock l(writeMu_);
  HV_RETURN_IF_ERROR(sock_->SetWriteDeadline(Time::Now().Add(kDeskRelayWriteTimeout)));
  Result<size_t> n = sock_->WriteTo(d, relayAddr);
  return n.ok() ? Error() : n.error();
}

Error deskRelayPacketConn::sendRegister(uint8_t r, const std::string& t, std::string_view timeout_text) {
  std::vector<uint8_t> payload{r};
  payload.insert(payload.end(), t.begin(), t.end());
  // Only a pong counted after this register answers it: notices of older
  // keepalives still queued say nothing about it.
  const uint64_t before = pongs_.load();
  HV_RETURN_IF_ERROR(writeFrame(deskRelayType::reg, payload));
  qvtime::Timer timer = clock_->NewTimer(kDeskRelayRegisterWait);
  for (;;) {
    switch (Select(Recv(pongCh_), Recv(closed_), Recv(timer.C))) {
      case 0:
        if (pongs_.load() > before) {
          timer.ctl->Stop();
          return Error();
        }
        continue;
      case 1:
        timer.ctl->Stop();
        return closedDuringRegister();
      default:
        if (pongs_.load() > before) return Error();
        return Error::New(std::string(timeout_text));
    }
  }
}

Error deskRelayPacketConn::WaitPaired(Duration timeout, DoneChan stop) {
  qvtime::Timer timer = clock_->NewTimer(timeout);
  const int got = Select(Recv(paired_), Recv(closed_), Recv(timer.C), Recv(stop));
  timer.ctl->Stop();
  if (got == 0) return Error();
  if (got == 1) return Error::New("relay: connection closed before paired");
  if (got == 3) return Error::New("relay: pairing abandoned");
  return Error::New("relay: peer did not register in time");
}

bool deskRelayPacketConn::takePaired() { return TrySelect(Recv(paired_)) == 0; }

Duration deskRelayPongAge(int64_t last_ns, Time now) {
  if (last_ns == 0) return kDeskRelayNever;
  return now.Sub(Time::Unix(0, last_ns));
}

Duration deskRelayPacketConn::pongAge(Time now) const { return deskRelayPongAge(lastPong_.load(), now); }

void deskRelayPacketConn::readLoop() {
  std::vector<uint8_t> buf(kDeskRelayHeader + kDeskRelayMaxPayload);
  for (;;) {
    netip::AddrPort from;
    Result<size_t> n = sock_->ReadFrom(buf, &from);
    if (!n.ok()) {
      (void)Select(Send(readCh_, relayRead{{}, n.error()}), Recv(closed_));
      return;
    }
    if (from.addr().Unmap() != relayAddr.addr().Unmap() || from.port() != relayAddr.port()) continue;
    const std::optional<deskRelayDatagram> d = parseDeskRelayDatagram(std::span(buf).first(*n));
    if (!d) continue;
    switch (d->type) {
      case deskRelayType::data: {
        Result<std::vector<uint8_t>> rtp = seal_->open(d->payload);
        if (!rtp.ok()) continue;  // counted by the seal
        bytesRecv.fetch_add(rtp->size());
        if (Select(Send(readCh_, relayRead{std::move(*rtp), Error()}), Recv(closed_)) == 1) return;
        break;
      }
      case deskRelayType::pong:
        lastPong_ = clock_->Now().UnixNano();
        pongs_.fetch_add(1);
        (void)pongCh_.TrySend(Unit{});
        break;
      case deskRelayType::paired:
        (void)paired_.TrySend(Unit{});
        break;
      default:
        break;
    }
  }
}

void deskRelayPacketConn::keepaliveLoop() {
  qvtime::Ticker t = clock_->NewTicker(kDeskRelayKeepalive);
  for (;;) {
    if (Select(Recv(t.C), Recv(closed_)) == 1) break;
    if (writeFrame(deskRelayType::keepalive, {})) break;
  }
  t.ctl->Stop();
}

Result<size_t> deskRelayPacketConn::ReadFrom(std::span<uint8_t> buf, netip::AddrPort* from) {
  if (from != nullptr) *from = netip::AddrPort();
  Time deadline;
  {
    MutexLock l(deadlineMu_);
    deadline = readDeadline_;
  }
  if (isClosed()) return netio::ErrClosed();
  Chan<Time> expired;  // absent without a deadline: never ready
  qvtime::Timer timer;
  if (!deadline.IsZero()) {
    const Duration left = deadline.Sub(Time::Now());
    if (left <= Duration::zero()) return netio::ErrTimeout();
    timer = wallClock().NewTimer(left);
    expired = timer.C;
  }
  relayRead item;
  const int got = Select(Recv(readCh_, &item), Recv(closed_), Recv(expired));
  if (timer.ctl) timer.ctl->Stop();
  if (got == 1) return netio::ErrClosed();
  if (got == 2) return netio::ErrTimeout();
  if (item.err) return item.err;
  const size_t n = std::min(buf.size(), item.b.size());
  std::memcpy(buf.data(), item.b.data(), n);
  return n;
}

Result<size_t> deskRelayPacketConn::WriteTo(std::span<const uint8_t> buf, const netip::AddrPort&) {
  HV_ASSIGN_OR_RETURN(std::vector<uint8_t> sealed, seal_->seal(buf));
  HV_RETURN_IF_ERROR(writeFrame(deskRelayType::data, sealed));
  bytesSent.fetch_add(buf.size());
  return buf.size();
}

Error deskRelayPacketConn::SetReadDeadline(Time t) {
  MutexLock l(deadlineMu_);
  readDeadline_ = t;
  return Error();
}

Error deskRelayPacketConn::Close() {
  Error result;
  bool first = false;
  std::call_once(closeOnce_, [&] {
    first = true;
    (void)writeFrame(deskRelayType::close, {});
    result = sock_->Close();
    closed_.Close();
  });
  if (!first) return Error();
  std::optional<Task> reader, keepalive;
  {
    MutexLock l(tasksMu_);
    reader = std::move(reader_);
    keepalive = std::move(keepalive_);
    reader_.reset();
    keepalive_.reset();
  }
  if (reader) reader->Join();
  if (keepalive) keepalive->Join();
  return result;
}

// ---- the host's transport ----

namespace {

class RelayTransport final : public deskVideoTransport {
 public:
  RelayTransport(deskVideoEnv env, std::shared_ptr<deskRelayPacketConn> pc) : env_(std::move(env)), pc_(std::move(pc)) {}
  Error Close() override { return pc_->Close(); }
  std::string_view kind() const override { return "udprelay"; }
  Error sendFrame(deskVideoSession& s, const deskOutFrame& f) override {
    sendDeskFrame(env_, *pc_, s, f);
    return Error();
  }
  Error sendAudio(deskVideoSession& s, const deskAudioOut& a) override {
    const std::vector<uint8_t> pkt = buildDeskAudioRTP(s, a);
    Result<size_t> n = pc_->WriteTo(pkt, s.videoAddr);
    return n.ok() ? Error() : n.error();
  }
  const std::shared_ptr<deskRelayPacketConn>& conn() const { return pc_; }

 private:
  const deskVideoEnv env_;
  const std::shared_ptr<deskRelayPacketConn> pc_;
};

}  // namespace

std::shared_ptr<deskVideoTransport> newDeskRelayTransport(const deskVideoEnv& env,
                                                          std::shared_ptr<deskRelayPacketConn> pc) {
  return std::make_shared<RelayTransport>(env, std::move(pc));
}

std::shared_ptr<deskRelayPacketConn> deskRelayConnOf(const std::shared_ptr<deskVideoTransport>& t) {
  auto* r = dynamic_cast<RelayTransport*>(t.get());
  return r != nullptr ? r->conn() : nullptr;
}

}  // namespace halvern::bridge
