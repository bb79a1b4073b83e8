/*
 * Measures round trips with ICMP echo over sockets that many requests share. Send files an
 * Outstanding under a sequence number, writes the request and waits on that entry's channel or the
 * context. GetConn opens one socket per kind on first use and starts Run for it; Run passes
 * datagrams to HandleResponse, which finds the entry and wakes its sender. mu_ guards the counter
 * and the tables, and is released before waiting on a reply or joining a reader.
 */
#include "net/ping/ping.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/check.h"
#include "base/sprintf.h"
#include "net/netio/fd.h"
#include "net/ping/icmp_conn.h"

namespace halvern::ping {
namespace {

class BoundRawListener final : public ListenPacketer {
 public:
  explicit BoundRawListener(netns::ListenConfig lc) : lc_(std::move(lc)) {}
  Result<std::shared_ptr<netio::PacketConn>> ListenPacket(const Context&, std::string_view network,
                                                          std::string_view address) override {
    // Raw kinds start with "ip"; "udp4" and "udp6" are refused here, as GetConn opens those
    // through ListenICMP directly.
    if (!network.starts_with("ip")) return Errorf("listen %s: not a raw ICMP socket kind", network);
    return ListenICMP(network, address, lc_.control);
  }

 private:
  netns::ListenConfig lc_;
};

uint16_t RandomID() {
  uint8_t b[2];
  ssize_t n;
  // A signal can interrupt the call before it delivers bytes, so EINTR means try again.
  do {
    n = getrandom(b, sizeof(b), 0);
  } while (n < 0 && errno == EINTR);
  if (n != sizeof(b)) Fatal(std::string("net/ping: New:") + (n < 0 ? std::strerror(errno) : "short read"));
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

logger::Logf StderrLogf() {
  return logger::FromLines([](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
}

// Errors that concern one datagram or one destination (an ICMP error report
// surfacing on the socket), not the socket itself, which stays in use for
// every other request.
bool IsTemporary(const Error& err) {
  // An error that holds no OSError counts as permanent, which ends the reader in Run.
  const auto* os = As<netio::OSError>(err);
  if (os == nullptr) return false;
  switch (os->errno_value()) {
    case EINTR:
    case EAGAIN:
    case ENOBUFS:
    case ENOMEM:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EMSGSIZE:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::shared_ptr<ListenPacketer> RawListener(netns::ListenConfig lc) {
  return std::make_shared<BoundRawListener>(std::move(lc));
}

std::unique_ptr<Pinger> Pinger::New(const Context&, logger::Logf logf, std::shared_ptr<ListenPacketer> lp) {
  if (!logf) logf = StderrLogf();
  return std::unique_ptr<Pinger>(new Pinger(std::move(logf), std::move(lp), RandomID()));
}

Pinger::~Pinger() { (void)Close(); }

Result<std::shared_ptr<netio::PacketConn>> Pinger::GetConn(const Context& ctx, const std::string& kind) {
  MutexLock lk(mu_);
  if (auto it = conns_.find(kind); it != conns_.end()) return it->second;
  // Checked under mu_, while Close sets closed_ before it takes mu_. So a socket is either stored
  // in time for Close to collect it, or not opened at all.
  if (closed_.load()) return netio::ErrClosed();
  HV_ASSIGN_OR_RETURN(Family family, KindFamily(kind));
  const char* any = family == Family::kIPv4 ? "0.0.0.0" : "::";
  // unprivileged wins over a listener that was passed in; with neither, the request fails instead
  // of falling back to another kind of socket.
  Result<std::shared_ptr<netio::PacketConn>> conn =
      unprivileged ? ListenICMP(kind, any)
      : lp_        ? lp_->ListenPacket(ctx, kind, any)
                   : Result<std::shared_ptr<netio::PacketConn>>(Errorf("listen %s: no raw socket listener", kind));
  if (!conn.ok()) return conn.error();
  conns_[kind] = *conn;
  // The reader starts while mu_ is held, so its Task is in readers_ before Close can swap the list
  // out. The lambda holds its own reference to the socket.
  readers_.push_back(Go("ping-" + kind, [this, c = *conn, kind, family] { Run(c, kind, family); }));
  return *conn;
}

Result<Duration> Pinger::Send(const Context& ctx, std::string_view dest, std::span<const uint8_t> data) {
  // Sequence numbers have 16 bits and come round again after 65536 requests. One is used up even
  // if the address turns out not to parse.
  uint16_t seq;
  {
    MutexLock lk(mu_);
    seq = ++seq_;
  }
  HV_ASSIGN_OR_RETURN(netip::Addr ip, netip::ParseAddr(dest));
  const Family family = ip.Is4() ? Family::kIPv4 : Family::kIPv6;
  const std::string kind = family == Family::kIPv4 ? (unprivileged ? "udp4" : "ip4:icmp")
                                                   : (unprivileged ? "udp6" : "ip6:icmp");
  HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::PacketConn> conn, GetConn(ctx, kind));
  const std::vector<uint8_t> msg = BuildEchoRequest(family, id_, seq, data);

  auto o = std::make_shared<Outstanding>();
  o->data.assign(data.begin(), data.end());
  {
    MutexLock lk(mu_);
    // Filed before the write, because the reply may reach the reader before WriteTo returns.
    pings_[seq] = o;
  }
  // Removes the entry on each way out below, including a failed write and a cancelled context.
  // After a matched reply the entry is already gone and Forget does nothing.
  struct ForgetOnReturn {
    Pinger* p;
    uint16_t seq;
    const std::shared_ptr<Outstanding>& o;
    ~ForgetOnReturn() { p->Forget(seq, o); }
  } forget{this, seq, o};

  // Taken before the write, so the result includes the time spent sending.
  const MonoTime sent = std::chrono::steady_clock::now();
  HV_ASSIGN_OR_RETURN(size_t n, conn->WriteTo(msg, netip::AddrPort(ip, 0)));
  if (n != msg.size()) return Errorf("conn.WriteTo: got %v; want %v", n, msg.size());

  Response resp;
  // Index 1 is the second case, the context ending first.
  if (Select(Recv(o->ch, &resp), Recv(ctx.Done())) == 1) return ctx.Err();
  // Set when Close fails the waiting requests; resp.at holds no arrival time then.
  if (resp.err) return resp.err;
  return std::chrono::duration_cast<Duration>(resp.at - sent);
}

void Pinger::Forget(uint16_t seq, const std::shared_ptr<Outstanding>& o) {
  MutexLock lk(mu_);
  // After a wrap a newer request may hold the number.
  if (auto it = pings_.find(seq); it != pings_.end() && it->second == o) pings_.erase(it);
}

void Pinger::Run(std::shared_ptr<netio::PacketConn> conn, std::string kind, Family family) {
  std::vector<uint8_t> buf(1500);
  for (;;) {
    // The sender's address is not asked for, since replies are matched by their contents.
    auto n = conn->ReadFrom(buf, nullptr);
    if (!n.ok()) {
      if (IsTemporary(n.error())) continue;
      break;
    }
    // The message is a view into buf and is fully handled before the next read overwrites it. The
    // arrival time is taken before parsing and locking.
    HandleResponse(std::span(buf).first(*n), std::chrono::steady_clock::now(), family);
  }
  (void)conn->Close();
  // Removing the entry lets a later GetConn open a fresh socket of this kind. When Close has
  // already swapped the table out, there is nothing to erase.
  MutexLock lk(mu_);
  if (auto it = conns_.find(kind); it != conns_.end() && it->second == conn) conns_.erase(it);
}

void Pinger::HandleResponse(std::span<const uint8_t> msg, MonoTime at, Family family) {
  // On unprivileged sockets the kernel replaces the identifier, so comparing with id_ would reject
  // our own replies; sequence number and data decide alone.
  auto reply = MatchEchoReply(family, msg, unprivileged ? std::nullopt : std::optional<uint16_t>(id_));
  if (!reply.ok()) {
    Dropped("%s", reply.error().Message());
    return;
  }
  std::shared_ptr<Outstanding> o;
  {
    MutexLock lk(mu_);
    auto it = pings_.find(reply->seq);
    if (it == pings_.end()) {
      Dropped("handleResponse: got response for unknown Seq %d", reply->seq);
      return;
    }
    // This form of std::equal compares lengths too, so one extra byte is a mismatch. The entry
    // stays in pings_, and a correct reply that follows can still complete the request.
    if (!std::equal(reply->data.begin(), reply->data.end(), it->second->data.begin(), it->second->data.end())) {
      Dropped("handleResponse: got response for Seq %d with mismatched data", reply->seq);
      return;
    }
    // Taken out under the lock, so a duplicate reply finds no entry and is dropped as an unknown
    // Seq.
    o = std::move(it->second);
    pings_.erase(it);
  }
  o->ch.TrySend(Response{at, Error()});
}

Error Pinger::Close() {
  // 1. Refuse new sockets; 2. close the open ones, which wakes their readers;
  // 3. join the readers (they touch this object); 4. fail waiting requests.
  closed_.store(true);
  std::map<std::string, std::shared_ptr<netio::PacketConn>> conns;
  std::vector<Task> readers;
  {
    // The tables are swapped out so that closing and joining run without mu_. Readers take mu_ in
    // HandleResponse and at the end of Run, and joining them with it held would deadlock. A second
    // Close finds the tables empty.
    MutexLock lk(mu_);
    conns.swap(conns_);
    readers.swap(readers_);
  }
  std::vector<Error> errs;
  for (auto& [kind, conn] : conns) errs.push_back(conn->Close());
  for (Task& t : readers) t.Join();
  std::map<uint16_t, std::shared_ptr<Outstanding>> pings;
  {
    MutexLock lk(mu_);
    pings.swap(pings_);
  }
  for (auto& [seq, o] : pings) o->ch.TrySend(Response{MonoTime(), netio::ErrClosed()});
  return Error::Join(std::move(errs));
}

size_t Pinger::OutstandingForTest() {
  MutexLock lk(mu_);
  return pings_.size();
}

}  // namespace halvern::ping
