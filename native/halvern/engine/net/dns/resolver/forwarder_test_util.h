// File: net/dns/resolver/forwarder_test_util.h
//
// Test upstreams and messages for the forwarder's tests: a DNS server on
// loopback answering by a function (one port for UDP and TCP) and raw query
// and answer bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "health/health.h"
#include "net/dns/resolver/forwarder.h"
#include "net/dns/resolver/wire_size.h"
#include "net/dnsmessage/builder.h"
#include "net/netio/socket.h"
#include "runtime/chan.h"
#include "util/eventbus/eventbus.h"

namespace halvern::resolver::fwdtest {

using Bytes = std::vector<uint8_t>;

// A query for `name` (type A by default) with recursion desired, and an OPT
// record advertising `ednsSize` when given.
inline Bytes makeQuery(uint16_t id, const std::string& name, std::optional<uint16_t> ednsSize = std::nullopt,
                       dnsmessage::Type type = dnsmessage::Type::A) {
  dnsmessage::Header h;
  h.ID = id;
  h.RecursionDesired = true;
  dnsmessage::Builder b(h);
  (void)b.StartQuestions();
  (void)b.Question(dnsmessage::Question{name, type, dnsmessage::Class::INET});
  Bytes q = *b.Finish();
  if (ednsSize) {
    const Bytes opt = {0, 0, 41, static_cast<uint8_t>(*ednsSize >> 8), static_cast<uint8_t>(*ednsSize), 0, 0, 0, 0, 0, 0};
    q.insert(q.end(), opt.begin(), opt.end());
    q[11] = 1;  // ARCOUNT
  }
  return q;
}

// The query turned into an answer with `rcode`, padded with zeros to `size`
// bytes (never shorter than the query), TC set when asked.
inline Bytes makeAnswer(const Bytes& q, uint8_t rcode, size_t size = 0, bool tc = false) {
  Bytes a = q;
  a[2] |= 0x80;
  if (tc) a[2] |= 0x02;
  a[3] = static_cast<uint8_t>((a[3] & 0xf0) | rcode);
  a[10] = a[11] = 0;  // the query's OPT record is no longer last
  if (size > a.size()) a.resize(size, 0);
  return a;
}

// What the upstream answers to a query over UDP or TCP; nothing (empty)
// leaves the query unanswered and a TCP connection open.
using Script = std::function<Bytes(const Bytes& query, bool overTCP)>;

class StubUpstream {
 public:
  explicit StubUpstream(Script script) : script_(std::move(script)) {
    // The TCP port matching a free UDP port may be taken by another test
    // process; try further UDP ports until both are ours.
    uint16_t port = 0;
    for (int i = 0; i < 100 && !tcp_; i++) {
      udp_ = *netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
      port = udp_->LocalAddr().ip.port();
      if (auto tcp = netio::ListenTCP(netip::AddrPort(netip::MustParseAddr("127.0.0.1"), port)); tcp.ok()) tcp_ = *tcp;
    }
    addr_ = "127.0.0.1:" + std::to_string(port);
    udpThread_ = std::thread([this] { serveUDP(); });
    tcpThread_ = std::thread([this] { serveTCP(); });
  }
  ~StubUpstream() {
    udp_->Close();
    tcp_->Close();
    {
      MutexLock l(mu_);
      closed_ = true;
      for (auto& c : conns_) c->Close();
    }
    udpThread_.join();
    tcpThread_.join();
  }

  const std::string& Addr() const { return addr_; }
  int udpQueries() const { return udpQueries_.load(); }
  int tcpConns() const { return tcpConns_.load(); }

 private:
  void serveUDP() {
    Bytes buf(65536);
    for (;;) {
      netip::AddrPort from;
      Result<size_t> n = udp_->ReadFrom(buf, &from);
      if (!n.ok()) return;
      udpQueries_++;
      const Bytes answer = script_(Bytes(buf.begin(), buf.begin() + *n), false);
      if (!answer.empty()) (void)udp_->WriteTo(answer, from);
    }
  }

  void serveTCP() {
    for (;;) {
      Result<std::shared_ptr<netio::Conn>> c = tcp_->Accept();
      if (!c.ok()) return;
      {
        MutexLock l(mu_);
        if (closed_) return;
        conns_.push_back(*c);
      }
      tcpConns_++;
      uint8_t len[2];
      if (netio::ReadFull(**c, len)) continue;
      Bytes q(size_t{len[0]} << 8 | len[1]);
      if (netio::ReadFull(**c, q)) continue;
      const Bytes answer = script_(q, true);
      if (answer.empty()) continue;
      Bytes msg = {static_cast<uint8_t>(answer.size() >> 8), static_cast<uint8_t>(answer.size())};
      msg.insert(msg.end(), answer.begin(), answer.end());
      (void)(*c)->Write(std::span<const uint8_t>(msg));
      (*c)->Close();
    }
  }

  Script script_;
  std::shared_ptr<netio::PacketConn> udp_;
  std::shared_ptr<netio::Listener> tcp_;
  std::string addr_;
  std::atomic<int> udpQueries_{0}, tcpConns_{0};
  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<netio::Conn>> conns_ HV_GUARDED_BY(mu_);
  std::thread udpThread_, tcpThread_;
};

// Four TXT records of 250 bytes each: well above 512 bytes, below 1232.
inline const std::string kBigText(250, 'x');

struct Upstream {
  std::string name;
  std::vector<std::string> argv;
};

inline Upstream dnsmasq(uint16_t port) {
  std::vector<std::string> argv = {"/usr/sbin/dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts",
                                   "--port=" + std::to_string(port), "--listen-address=127.0.0.1",
                                   "--bind-interfaces", "--pid-file", "--address=/a.test/192.0.2.7"};
  for (int i = 0; i < 4; i++) argv.push_back("--txt-record=big.test," + kBigText + std::to_string(i));
  return {"dnsmasq", argv};
}

inline dnstype::Resolver res(std::string addr) { return dnstype::Resolver{.Addr = std::move(addr)}; }

// A forwarder with a health tracker of its own.
class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = eventbus::Bus::New();
    tracker_ = health::NewTracker(bus_);
    fwd_ = newForwarder(logger::Logf(), netmon::Monitor::NewStatic(), nullptr, SystemForwarderDialer(), tracker_,
                        nullptr);
  }
  void TearDown() override {
    fwd_->Close();
    bus_->Close();
    tracker_.WaitShutdownForTest();
  }

  // One send to one upstream; the context's limit only keeps a broken
  // build from hanging.
  Result<Bytes> sendOne(const std::string& addr, const Bytes& q, const std::string& family,
                        Duration limit = 30 * kSecond) {
    auto [ctx, cancel] = WithTimeout(Background(), limit);
    auto fq = std::make_shared<const forwardQuery>(
        forwardQuery{getTxID(q), q, family, netip::MustParseAddrPort("127.0.0.1:9999"), std::make_shared<closePool>()});
    Result<Bytes> r = fwd_->send(ctx, fq, resolverAndDelay{res(addr)});
    fq->closeOnCtxDone->Close();
    cancel();
    return r;
  }

  // Forwards a query and returns the handed-over answer or the error.
  Result<packet> forward(const Context& ctx, const Bytes& q, std::vector<resolverAndDelay> rr = {}) {
    Chan<packet> out(1);
    Error err = fwd_->forwardWithDestChan(ctx, packet{q, "udp", netip::MustParseAddrPort("127.0.0.1:9999")}, out,
                                          std::move(rr));
    if (err) {
      EXPECT_EQ(out.Len(), 0u);
      return err;
    }
    EXPECT_EQ(out.Len(), 1u);
    return out.Recv();
  }
  Result<packet> forward(const Bytes& q, std::vector<resolverAndDelay> rr = {}) {
    auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);
    Result<packet> r = forward(ctx, q, std::move(rr));
    cancel();
    return r;
  }

  std::shared_ptr<eventbus::Bus> bus_;
  health::Tracker tracker_;
  std::shared_ptr<forwarder> fwd_;
};

}  // namespace halvern::resolver::fwdtest
