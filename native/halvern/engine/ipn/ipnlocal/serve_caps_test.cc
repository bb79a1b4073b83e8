// Serve's caps and deadlines. Host listeners and the userspace stack's
// intercept both hand their connections to these handlers: connections past
// a source's cap are refused while another source is served, an HTTP port's
// connection that sends nothing is closed within its header timeout, and the
// tasks go back to what they were once the flood ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "ipn/ipnlocal/serve_glue.h"
#include "ipn/ipnlocal/serve_test_util.h"
#include "net/netio/pipe.h"
#include "net/netio/socket.h"
#include "runtime/task.h"
#include "types/wire/codec.h"

namespace halvern::ipnlocal {
namespace {

using testing::ServeAccess;
using testing::ServeNode;

void ApplyServeConfigForCaps(LocalBackend& b, const std::string& js) {
  ipn::ServeConfig sc;
  ASSERT_FALSE(wire::Unmarshal(js, &sc)) << js;
  ASSERT_FALSE(b.SetServeConfig(sc, "")) << js;
}

// A loopback service that echoes every connection until it closes.
class EchoService {
 public:
  EchoService() : ln_(*netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"))) {
    accept_ = Go("caps-echo", [this] {
      for (;;) {
        Result<std::shared_ptr<netio::Conn>> c = ln_->Accept();
        if (!c.ok()) return;
        conns_.Go("caps-echo-conn", [c = *c] {
          uint8_t buf[4096];
          for (Result<size_t> n = c->Read(buf); n.ok(); n = c->Read(buf)) {
            if (!c->Write(std::span<const uint8_t>(buf, *n)).ok()) break;
          }
          (void)c->Close();
        });
      }
    });
  }
  ~EchoService() {
    (void)ln_->Close();
    accept_.Join();
    conns_.Wait();
  }
  std::string target() const { return ln_->LocalAddr().ip.String(); }

 private:
  std::shared_ptr<netio::Listener> ln_;
  TaskGroup conns_;
  Task accept_;
};

// Reads until the server closes or `within` passes; whether it closed.
bool ClosedWithin(netio::Conn& c, Duration within, std::string* got = nullptr) {
  (void)c.SetReadDeadline(Time::Now().Add(within));
  uint8_t buf[4096];
  for (;;) {
    Result<size_t> n = c.Read(buf);
    if (!n.ok()) return !Is(n.error(), netio::ErrTimeout());
    if (got) got->append(reinterpret_cast<char*>(buf), *n);
  }
}

struct ServePort {
  const char* name;
  uint16_t port;
  std::string hello;       // what an honest client sends
  std::string want_reply;  // what it gets back first
};

TEST(ServeCapsTest, ConnectionsPastASourcesCapAreRefusedAndAnotherSourceIsServed) {
  ServeNode n;
  ServeAccess::setNetworkSuffix(*n.b, "corp.ts.net");
  ListenerSettings settings;
  settings.serve = {.max_total = 12, .max_per_source = 4};
  n.b->SetListenerSettings(settings);
  EchoService echo;
  ApplyServeConfigForCaps(*n.b, Sprintf(R"({"TCP":{"80":{"HTTP":true},"5000":{"TCPForward":"%s"}},)"
                                        R"("Web":{"node.corp.ts.net:80":{"Handlers":{"/":{"Text":"ok"}}}}})",
                                        echo.target()));
  const ServePort ports[] = {
      {"serve HTTP", 80, "GET / HTTP/1.1\r\nHost: node.corp.ts.net\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"serve TCP", 5000, "ping", "ping"},
  };
  for (const ServePort& p : ports) {
    SCOPED_TRACE(p.name);
    const int64_t baseline = LiveTasks();
    TaskGroup served;
    auto open = [&](const char* src) {
      TCPHandler h = serveGlue::tcpHandlerForServe(*n.b, p.port, *netip::ParseAddrPort(src), nullptr);
      auto [client, server] = netio::Pipe(1 << 16);
      served.Go("caps-serve", [h, server = server] { (void)h(server); });
      return client;
    };
    std::vector<std::shared_ptr<netio::Conn>> flood;
    for (int i = 0; i < 20; i++) flood.push_back(open("100.64.0.3:1000"));
    int closed = 0;
    for (auto& c : flood) closed += ClosedWithin(*c, kSecond) ? 1 : 0;
    EXPECT_EQ(closed, 16) << "four held, the rest refused";
    std::shared_ptr<netio::Conn> honest = open("100.64.0.2:1000");
    ASSERT_TRUE(honest->Write(std::string_view(p.hello)).ok());
    std::string got;
    (void)ClosedWithin(*honest, 3 * kSecond, &got);
    EXPECT_TRUE(got.starts_with(p.want_reply)) << got.substr(0, 200);
    for (auto& c : flood) (void)c->Close();
    (void)honest->Close();
    served.Wait();
    for (int i = 0; i < 3000 && LiveTasks() > baseline; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(LiveTasks(), baseline);
  }
}

TEST(ServeCapsTest, AnHTTPConnectionThatSendsNothingIsClosedWithinItsDeadline) {
  constexpr Duration kTimeout = 300 * kMillisecond;
  ServeNode n;
  ServeAccess::setNetworkSuffix(*n.b, "corp.ts.net");
  ListenerSettings settings;
  settings.http.header_timeout = kTimeout;
  n.b->SetListenerSettings(settings);
  ApplyServeConfigForCaps(*n.b, R"({"TCP":{"80":{"HTTP":true}},)"
                                R"("Web":{"node.corp.ts.net:80":{"Handlers":{"/":{"Text":"ok"}}}}})");
  TCPHandler h = serveGlue::tcpHandlerForServe(*n.b, 80, *netip::ParseAddrPort("100.64.0.2:1"), nullptr);
  ASSERT_TRUE(h);
  auto [client, server] = netio::Pipe(1 << 16);
  const auto start = std::chrono::steady_clock::now();
  Task t = Go("caps-silent", [h, server = server] { (void)h(server); });
  EXPECT_TRUE(ClosedWithin(*client, 3 * 2 * kTimeout));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("serve HTTP: silent connection closed after %lld ms\n", static_cast<long long>(took.count()));
  t.Join();
}

}  // namespace
}  // namespace halvern::ipnlocal
