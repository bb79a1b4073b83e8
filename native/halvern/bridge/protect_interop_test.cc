// The protected resolver against a DNS server on port 53 of a loopback
// address (binding it needs root).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "halvern/bridge/protect.h"
#include "net/dnsmessage/builder.h"
#include "net/dnsmessage/parser.h"

namespace halvern::bridge {
namespace {

class CountingProtector final : public SocketProtector {
 public:
  Error Protect(int32_t) override {
    ++calls;
    return {};
  }
  std::atomic<int> calls{0};
};

// Answers every A query with 10.9.8.7 and every AAAA query with fd00::7.
class TinyDNS {
 public:
  bool Start(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    t_ = std::thread([this] { Serve(); });
    return true;
  }
  ~TinyDNS() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[1500];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      dnsmessage::Parser parser;
      Result<dnsmessage::Header> h = parser.Start(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      if (!h.ok()) continue;
      Result<dnsmessage::Question> q = parser.Question();
      if (!q.ok()) continue;
      dnsmessage::Header rh = *h;
      rh.Response = true;
      dnsmessage::Builder b(rh);
      b.StartQuestions();
      b.Question(*q);
      b.StartAnswers();
      dnsmessage::ResourceHeader res;
      res.Name = q->Name;
      res.Class = dnsmessage::Class::INET;
      res.TTL = 60;
      if (q->Type == dnsmessage::Type::A) {
        b.Resource(res, dnsmessage::AResource{{10, 9, 8, 7}});
      } else {
        dnsmessage::AAAAResource a;
        a.AAAA = netip::MustParseAddr("fd00::7").As16();
        b.Resource(res, a);
      }
      Result<std::vector<uint8_t>> out = b.Finish();
      if (out.ok()) ::sendto(fd_, out->data(), out->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

TEST(BridgeProtectedDNSInterop, AsksTheGivenServersThroughProtectedSockets) {
  TinyDNS dns;
  if (::geteuid() != 0 || !dns.Start("127.0.0.2")) GTEST_SKIP() << "needs root to serve DNS on 127.0.0.2:53";
  auto p = std::make_shared<CountingProtector>();
  // A server that does not answer, an empty entry, then one with blanks.
  Result<std::vector<netip::Addr>> r = LookupWithServers(Background(), "peer.test", {"127.0.0.3", "", " 127.0.0.2 "}, p);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].String(), "10.9.8.7");
  EXPECT_EQ((*r)[1].String(), "fd00::7");
  EXPECT_EQ(p->calls, 2);  // one socket per server asked
}

}  // namespace
}  // namespace halvern::bridge
