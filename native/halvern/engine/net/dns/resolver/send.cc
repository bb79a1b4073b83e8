// Sending one query to one upstream: UDP raced against TCP, or TCP alone.

#include <atomic>
#include <string_view>

#include "base/sprintf.h"
#include "net/dns/resolver/counters.h"
#include "net/dns/resolver/forwarder.h"
#include "net/dns/resolver/wire_size.h"
#include "net/netio/socket.h"
#include "net/qvdial/udp_conn.h"
#include "util/race/race.h"

namespace halvern::resolver {
namespace {

using Bytes = std::vector<uint8_t>;

// A datagram that fills this buffer exactly may have lost its tail, so sendUDP marks such a reply
// as truncated.
constexpr size_t kUDPBufferBytes = 4096;
// One budget for a whole TCP attempt: dialling, writing and both reads share it.
constexpr Duration kTCPTimeout = 5 * kSecond;
// Applies only when the client itself asked over UDP; for a TCP client the race is given a delay
// of zero.
constexpr Duration kUDPToTCPDelay = 2 * kSecond;

// Numbers the verbose log lines, so that the line before a send can be matched with the one after
// it. It is shared by all forwarders in the process.
std::atomic<int64_t> forwarderCount{0};

// A connected datagram socket (of the system or of the userspace stack)
// seen as a packet socket: writes go to the peer whatever the address, reads
// come from it.
class connectedPacketConn final : public netio::PacketConn {
 public:
  connectedPacketConn(std::shared_ptr<netio::Conn> c, netip::AddrPort peer) : c_(std::move(c)), peer_(peer) {}
  // The source reported is the peer given at construction, not one read from the packet, so
  // keeping out other senders rests on the socket being connected.
  Result<size_t> ReadFrom(std::span<uint8_t> buf, netip::AddrPort* from) override {
    Result<size_t> n = c_->Read(buf);
    if (n.ok() && from) *from = peer_;
    return n;
  }
  Result<size_t> WriteTo(std::span<const uint8_t> buf, const netip::AddrPort&) override { return c_->Write(buf); }
  Error Close() override { return c_->Close(); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return c_->LocalAddr(); }

 private:
  std::shared_ptr<netio::Conn> c_;
  netip::AddrPort peer_;
};

// Registers a socket with the query's pool and closes it when the attempt
// returns or its context ends, which also wakes a blocked read.
template <typename Sock>
class attemptSocket {
 public:
  // The callback holds its own reference to the socket, so the socket stays valid while the
  // callback runs, even if this object is being destroyed.
  attemptSocket(const Context& ctx, std::shared_ptr<Sock> s, closePool& pool) : s_(std::move(s)), pool_(pool) {
    pool_.Add(s_);
    stop_ = AfterFunc(ctx, [s = s_] { s->Close(); });
  }
  // The callback is stopped and the pool entry removed before the final close. The callback may
  // already have closed the socket by then, so Sock's Close must put up with being called twice.
  ~attemptSocket() {
    stop_();
    pool_.Remove(s_.get());
    s_->Close();
  }
  Sock& operator*() const { return *s_; }
  Sock* operator->() const { return s_.get(); }

 private:
  std::shared_ptr<Sock> s_;
  // Held by reference: the pool must outlive the attempt. Here it belongs to the query, which the
  // racing functions keep alive.
  closePool& pool_;
  std::function<bool()> stop_;
};

// When the context ends, its callback closes the socket and the read or write fails as a result.
// Reporting the context's error gives the cause instead of that side effect.
Error ctxErrOr(const Context& ctx, Error err) { return ctx.IsDone() ? ctx.Err() : err; }

// Prefixes are matched, so "udp4" and "tcp6" work too. A TCP address must be a literal IP and
// port, as no name is looked up here.
Result<std::shared_ptr<netio::Conn>> plainDial(const Context& ctx, const std::string& network,
                                              const std::string& address) {
  if (network.starts_with("udp")) return qvdial::DialUDP(ctx, network, address, nullptr);
  if (!network.starts_with("tcp")) return Errorf("unexpected network %q", network);
  HV_ASSIGN_OR_RETURN(netip::AddrPort ipp, netip::ParseAddrPort(address));
  return netio::DialTCP(ctx, ipp);
}

}  // namespace

// UseNetstackForIP stays unset, so dialUDP takes its system path with this dialer.
ForwarderDialer SystemForwarderDialer() { return ForwarderDialer{.UserDial = plainDial, .SystemDial = plainDial}; }

// Asked afresh for each query, so the callback's answer can change while the forwarder runs. An
// unset callback leaves retries on.
bool forwarder::tcpRetriesOff() const {
  return tcpRetrySkippedByEnv() || (tcpRetriesDisabled_ && tcpRetriesDisabled_());
}

// Returns a reference into dialer_, valid only as long as the forwarder. The choice affects TCP
// alone; dialUDP does not consult it.
const netx::DialFunc& forwarder::tcpDial() const { return ShouldUseRoutes() ? dialer_.UserDial : dialer_.SystemDial; }

// Adds logging around sendDispatch without changing its result. The name is parsed only in verbose
// mode, and just its length is logged. A query that cannot be parsed is logged with type 0 and
// length 0 and is still sent.
Result<Bytes> forwarder::send(const Context& ctx, const std::shared_ptr<const forwardQuery>& fq,
                              const resolverAndDelay& rr) {
  const std::string& addr = rr.name.Addr;
  if (verboseFwd_) {
    const int64_t seq = forwarderCount.fetch_add(1) + 1;
    Result<queryName> qn = nameFromQuery(fq->packet);
    const int qtype = qn.ok() ? static_cast<int>(qn->type) : 0;
    const size_t nameLen = qn.ok() ? qn->name.String().size() : 0;
    logf_("forwarder.send(%q, %d, %v, %d) from %v [%d] ...", addr, fq->txid, qtype, nameLen, fq->src, seq);
    Result<Bytes> res = sendDispatch(ctx, fq, rr);
    logf_("forwarder.send(%q, %d, %v, %d) from %v [%d] = %v, %v", addr, fq->txid, qtype, nameLen, fq->src, seq,
          res.ok() ? res->size() : 0, res.ok() ? Error() : res.error());
    return res;
  }
  return sendDispatch(ctx, fq, rr);
}

// Picks the transport by the prefix of the address. Anything without a known scheme goes on to UDP
// and TCP, where IPPort turns down what is not an address.
Result<Bytes> forwarder::sendDispatch(const Context& ctx, const std::shared_ptr<const forwardQuery>& fq,
                                      const resolverAndDelay& rr) {
  const std::string& addr = rr.name.Addr;
  if (addr.starts_with("http://") || addr.starts_with("https://")) return sendDoHResolver(ctx, *fq, rr);
  if (addr.starts_with("tls://")) {
    counters().dns_query_fwd_error_type.Add(1);
    return Error::New("tls:// resolvers not supported yet");
  }
  return sendUDPThenTCP(ctx, fq, rr);
}

Result<Bytes> forwarder::sendUDPThenTCP(const Context& ctx, const std::shared_ptr<const forwardQuery>& fq,
                                        const resolverAndDelay& rr) {
  const bool fromUDP = fq->family == "udp";
  const bool tcpOff = tcpRetriesOff();
  // Shared, so that the copies of the lambda and the code after the race all see one flag.
  auto retried = std::make_shared<std::atomic<bool>>(false);
  // Keeps the forwarder alive for as long as either racing function exists.
  auto self = shared_from_this();
  race::Func<Bytes> udp = [self, fq, rr, fromUDP, tcpOff, retried](const Context& c) -> Result<Bytes> {
    Result<Bytes> res = self->sendUDP(c, *fq, rr);
    // A truncated reply is good enough for a UDP client, which can retry over TCP itself, and is
    // the best there is when TCP is off. Only a TCP client with retries on goes further.
    if (!res.ok() || !hasTC(*res) || fromUDP || tcpOff) return res;
    retried->store(true);
    // Returned as an error so that it does not win the race over a full TCP answer. The error
    // carries the bytes, in case TCP fails as well.
    return MakeError<truncatedResponseError>(std::move(*res));
  };
  // Without TCP there is nothing to wait for: a UDP failure is final.
  if (tcpOff) return udp(ctx);
  race::Func<Bytes> tcp = [self, fq, rr](const Context& c) { return self->sendTCP(c, *fq, rr); };

  Result<Bytes> res = race::New<Bytes>(fromUDP ? kUDPToTCPDelay : Duration::zero(), udp, tcp).Start(ctx);
  if (res.ok()) {
    if (retried->load()) logf_("forwarder.send(%q): successfully retried via TCP", rr.name.Addr);
    return res;
  }
  // The truncated UDP answer still goes out below, but the retry failed: the
  // log says so rather than calling it a success.
  if (retried->load()) logf_("forwarder.send(%q): could not retry via TCP: %v", rr.name.Addr, res.error());
  // For example, a TCP client's query gets a truncated UDP reply and the TCP dial fails: the
  // client still receives the truncated reply, as a success, and not the dial error.
  if (const auto* trunc = As<truncatedResponseError>(res.error())) return trunc->res;
  return res;
}

// Either path yields a connected socket wrapped as a packet socket, so sendUDP needs no knowledge
// of which stack carries it.
Result<std::shared_ptr<netio::PacketConn>> forwarder::dialUDP(const Context& ctx, const netip::AddrPort& ipp) {
  if (dialer_.UseNetstackForIP && dialer_.UseNetstackForIP(ipp.addr())) {
    if (!dialer_.NetstackDialUDP) return Error::New("dialer not initialized correctly: no NetstackDialUDP");
    HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::Conn> c, dialer_.NetstackDialUDP(ctx, ipp));
    return std::shared_ptr<netio::PacketConn>(std::make_shared<connectedPacketConn>(std::move(c), ipp));
  }
  // Through the system dial, like the engine's other sockets, so that they
  // get its interface binding or the host's protector.
  Result<std::shared_ptr<netio::Conn>> c = dialer_.SystemDial(ctx, "udp", ipp.String());
  if (!c.ok()) {
    logf_("ListenPacket failed: %v", c.error());
    return c.error();
  }
  return std::shared_ptr<netio::PacketConn>(std::make_shared<connectedPacketConn>(std::move(*c), ipp));
}

// Sends once and reads until a reply matches. Stray packets are skipped, not treated as failures.
// The loop has no time limit of its own: the end of the context closes the socket and so ends the
// read.
Result<Bytes> forwarder::sendUDP(const Context& ctx, const forwardQuery& fq, const resolverAndDelay& rr) {
  Counters& m = counters();
  auto [ipp, ok] = rr.name.IPPort();
  if (!ok) {
    m.dns_query_fwd_error_type.Add(1);
    return Errorf("unrecognized resolver type %q", rr.name.Addr);
  }
  m.dns_query_fwd_udp.Add(1);
  HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::PacketConn> pc, dialUDP(ctx, ipp));
  attemptSocket<netio::PacketConn> conn(ctx, std::move(pc), *fq.closeOnCtxDone);

  if (Result<size_t> w = conn->WriteTo(fq.packet, ipp); !w.ok()) {
    m.dns_query_fwd_udp_error_write.Add(1);
    return ctxErrOr(ctx, w.error());
  }
  m.dns_query_fwd_udp_wrote.Add(1);

  Bytes buf(kUDPBufferBytes);
  size_t n = 0;
  for (;;) {
    netip::AddrPort from;
    Result<size_t> r = conn->ReadFrom(buf, &from);
    if (!r.ok()) {
      // A read cut off by the context is not counted as a read error.
      if (ctx.IsDone()) return ctx.Err();
      m.dns_query_fwd_udp_error_read.Add(1);
      return r.error();
    }
    n = *r;
    if (from.addr().Unmap() != ipp.addr().Unmap() || from.port() != ipp.port()) {
      m.dns_query_fwd_udp_drop_src.Add(1);
      continue;
    }
    // Must come before the ID is read: the buffer is reused, and bytes beyond n may be left from
    // an earlier packet.
    if (n < kHeaderBytes) {
      logf_("recv: packet too small (%d bytes)", n);
      continue;
    }
    if (getTxID(std::span(buf).first(n)) != fq.txid) {
      m.dns_query_fwd_udp_error_txid.Add(1);
      continue;
    }
    break;
  }

  // Worked out before the resize, which changes buf.size(). A read of 4096 bytes counts as filled,
  // one of 4095 does not.
  const bool filled = n == buf.size();
  buf.resize(std::min(n, kMaxResponseBytes));
  // Server failure and refusal become errors that still carry the reply. Other codes, such as 3
  // for a name that does not exist, are real answers and pass as success.
  switch (getRCode(buf)) {
    case 2:
      logf_("sendUDP: response code indicating server failure: %d", 2);
      m.dns_query_fwd_udp_error_server.Add(1);
      return MakeError<rcodeResponseError>(2, std::move(buf));
    case 5:
      logf_("sendUDP: response code indicating refusal: %d", 5);
      m.dns_query_fwd_udp_error_refused.Add(1);
      return MakeError<rcodeResponseError>(5, std::move(buf));
  }
  if (filled) setTC(buf);
  checkResponseSizeAndSetTC(buf, fq.packet, fq.family, logf_);
  // Counted after both steps above, so it covers replies marked here as well as those the upstream
  // cut itself.
  if (hasTC(buf)) m.dns_query_fwd_truncated.Add(1);
  clampEDNSSize(buf, kMaxResponseBytes);
  m.dns_query_fwd_udp_success.Add(1);
  return buf;
}

Result<Bytes> forwarder::sendTCP(const Context& ctx, const forwardQuery& fq, const resolverAndDelay& rr) {
  Counters& m = counters();
  auto [ipp, ok] = rr.name.IPPort();
  if (!ok) {
    m.dns_query_fwd_error_type.Add(1);
    return Errorf("unrecognized resolver type %q", rr.name.Addr);
  }
  m.dns_query_fwd_tcp.Add(1);
  auto [tctx, cancel] = WithTimeout(ctx, kTCPTimeout);
  // Declared before the socket guard and therefore destroyed after it: the socket's callback is
  // stopped before the context is cancelled.
  struct CancelOnReturn {
    CancelFunc& f;
    ~CancelOnReturn() { f(); }
  } cancelOnReturn{cancel};

  const std::string network = ipp.addr().Is4() ? "tcp4" : "tcp6";
  HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::Conn> c, tcpDial()(tctx, network, ipp.String()));
  attemptSocket<netio::Conn> conn(tctx, std::move(c), *fq.closeOnCtxDone);

  Bytes msg;
  msg.reserve(2 + fq.packet.size());
  // DNS over TCP puts a two-byte length, high byte first, before the message: 300 bytes give 0x01
  // and 0x2C. Length and query go out in a single write.
  msg.push_back(static_cast<uint8_t>(fq.packet.size() >> 8));
  msg.push_back(static_cast<uint8_t>(fq.packet.size()));
  msg.insert(msg.end(), fq.packet.begin(), fq.packet.end());
  if (Result<size_t> w = conn->Write(std::span<const uint8_t>(msg)); !w.ok()) {
    m.dns_query_fwd_tcp_error_write.Add(1);
    // Checks tctx, not ctx, so running out of the five seconds is also reported as the context's
    // error.
    return ctxErrOr(tctx, w.error());
  }
  m.dns_query_fwd_tcp_wrote.Add(1);

  uint8_t lenBytes[2];
  if (Error err = netio::ReadFull(*conn, lenBytes)) {
    m.dns_query_fwd_tcp_error_read.Add(1);
    return ctxErrOr(tctx, err);
  }
  // The reverse of the prefix above: 0x01 and 0x2C make 1 << 8 | 44 = 300. Two bytes cap a reply
  // at 65535.
  Bytes out(size_t{lenBytes[0]} << 8 | lenBytes[1]);
  if (!out.empty()) {
    if (Error err = netio::ReadFull(*conn, out)) {
      m.dns_query_fwd_tcp_error_read.Add(1);
      return ctxErrOr(tctx, err);
    }
  }
  // A wrong ID ends the attempt, where UDP would keep reading: this connection carried one query,
  // so no other reply is awaited.
  if (getTxID(out) != fq.txid) {
    m.dns_query_fwd_tcp_error_txid.Add(1);
    return errTxIDMismatch();
  }
  // A reply too short to carry a response code reads as a refusal.
  const uint8_t rcode = out.size() < kHeaderBytes ? 5 : getRCode(out);
  switch (rcode) {
    case 2:
      logf_("sendTCP: response code indicating server failure: %d", 2);
      m.dns_query_fwd_tcp_error_server.Add(1);
      return MakeError<rcodeResponseError>(2, std::move(out));
    case 5:
      logf_("sendTCP: response code indicating refusal: %d", 5);
      m.dns_query_fwd_tcp_error_refused.Add(1);
      return MakeError<rcodeResponseError>(5, std::move(out));
  }
  // Unlike in sendUDP, the reply is returned as received, with no truncation mark or EDNS change.
  m.dns_query_fwd_tcp_success.Add(1);
  return out;
}

}  // namespace halvern::resolver
