// The caps and deadlines of serve and of the device web client. Host
// listeners and the userspace stack's intercept both hand their connections
// to these handlers: connections past a source's cap are refused while
// another source is served, a connection that sends nothing (or stops half
// way through a TLS handshake) is closed within its deadline, and the tasks
// go back to what they were once the flood ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "ipn/ipnlocal/node_services_test_util.h"
#include "ipn/ipnlocal/serve_glue.h"
#include "ipn/ipnlocal/serve_test_util.h"
#include "ipn/ipnlocal/web_client_test_util.h"
#include "net/netio/forwarding_conn.h"
#include "net/netio/pipe.h"
#include "net/netio/server_test_util.h"
#include "runtime/runtimetest/task_baseline.h"
#include "runtime/task.h"
#include "types/wire/codec.h"

namespace halvern::ipnlocal {
namespace {

using netio::testing::ClosedWithin;
using netio::testing::EchoService;
using testing::NodeServicesAccess;
using testing::ServeAccess;
using testing::ServeNode;
using testing::WebClientAccess;

void ApplyServeConfigForCaps(LocalBackend& b, const std::string& js) {
  ipn::ServeConfig sc;
  ASSERT_FALSE(wire::Unmarshal(js, &sc)) << js;
  ASSERT_FALSE(b.SetServeConfig(sc, "")) << js;
}

// A pipe end that a listener would have accepted from `from`.
class AcceptedFrom final : public netio::ForwardingConn {
 public:
  AcceptedFrom(std::shared_ptr<netio::Conn> c, netip::AddrPort from) : ForwardingConn(std::move(c)), from_(from) {}
  netio::Addr RemoteAddr() const override { return {.network = "tcp", .ip = from_}; }

 private:
  const netip::AddrPort from_;
};

// The handler a listener of this kind runs for a connection from `src`.
using HandlerFor = std::function<TCPHandler(const netip::AddrPort& src)>;

HandlerFor ServePortHandler(LocalBackend& b, uint16_t port) {
  return [&b, port](const netip::AddrPort& src) { return serveGlue::tcpHandlerForServe(b, port, src, nullptr); };
}

HandlerFor WebClientHandler(const std::shared_ptr<LocalBackend>& b) {
  return [b](const netip::AddrPort& src) -> TCPHandler {
    return [b, src](std::shared_ptr<netio::Conn> c) {
      return WebClientAccess::handleConn(*b, std::make_shared<AcceptedFrom>(std::move(c), src));
    };
  };
}

struct CappedListener {
  const char* name;
  HandlerFor handler;
  std::string hello;       // what an honest client sends
  std::string want_reply;  // what it gets back first
};

// A node with the web client on and serve configured by `serve_config`,
// under `settings`.
void ConfigureListeners(ServeNode& n, const ListenerSettings& settings, const std::string& serve_config) {
  ServeAccess::setNetworkSuffix(*n.b, "devnet.corvnet.invalid");
  n.b->SetListenerSettings(settings);
  NodeServicesAccess::setFlags(*n.b, false, true, false);
  ApplyServeConfigForCaps(*n.b, serve_config);
}

TEST(ServeCapsTest, ConnectionsPastASourcesCapAreRefusedAndAnotherSourceIsServed) {
  ServeNode n;
  ListenerSettings settings;
  settings.serve = {.max_total = 12, .max_per_source = 4};
  settings.webClient = settings.serve;
  EchoService echo;
  ConfigureListeners(n, settings,
                     Sprintf(R"({"TCP":{"80":{"HTTP":true},"5000":{"TCPForward":"%s"}},)"
                             R"("Web":{"node.devnet.corvnet.invalid:80":{"Handlers":{"/":{"Text":"ok"}}}}})",
                             echo.addr().String()));
  const CappedListener listeners[] = {
      {"serve HTTP", ServePortHandler(*n.b, 80),
       "GET / HTTP/1.1\r\nHost: node.devnet.corvnet.invalid\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"serve TCP", ServePortHandler(*n.b, 5000), "ping", "ping"},
      {"web client", WebClientHandler(n.b),
       "GET /ok HTTP/1.1\r\nHost: 100.100.100.100\r\nConnection: close\r\n\r\n", "HTTP/1.1 204 No Content"},
  };
  for (const CappedListener& l : listeners) {
    SCOPED_TRACE(l.name);
    const int64_t baseline = runtimetest::TaskBaseline();
    TaskGroup served;
    auto open = [&](const char* src) {
      TCPHandler h = l.handler(*netip::ParseAddrPort(src));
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
    ASSERT_TRUE(honest->Write(std::string_view(l.hello)).ok());
    std::string got;
    (void)ClosedWithin(*honest, 3 * kSecond, &got);
    EXPECT_TRUE(got.starts_with(l.want_reply)) << got.substr(0, 200);
    for (auto& c : flood) (void)c->Close();
    (void)honest->Close();
    served.Wait();
    for (int i = 0; i < 3000 && LiveTasks() > baseline; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(LiveTasks(), baseline);
  }
}

// The first bytes of a TLS ClientHello record that announces 512 bytes.
constexpr std::string_view kHelloCutShort("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);

TEST(ServeCapsTest, AConnectionThatSendsNothingIsClosedWithinItsDeadline) {
  constexpr Duration kTimeout = 300 * kMillisecond;
  ServeNode n;
  ListenerSettings settings;
  settings.http.header_timeout = kTimeout;
  settings.tlsHandshakeTimeout = kTimeout;
  EchoService echo;
  ConfigureListeners(n, settings,
                     Sprintf(R"({"TCP":{"80":{"HTTP":true},"443":{"HTTPS":true},)"
                             R"("6000":{"TCPForward":"%s","TerminateTLS":"node.devnet.corvnet.invalid"}},)"
                             R"("Web":{"node.devnet.corvnet.invalid:80":{"Handlers":{"/":{"Text":"ok"}}},)"
                             R"("node.devnet.corvnet.invalid:443":{"Handlers":{"/":{"Text":"ok"}}}}})",
                             echo.addr().String()));
  struct Case {
    const char* name;
    HandlerFor handler;
    std::string_view sent;  // before the client falls silent
  };
  const Case cases[] = {
      {"serve HTTP", ServePortHandler(*n.b, 80), ""},
      {"serve HTTP, a head cut short", ServePortHandler(*n.b, 80), "GET / HTTP/1.1\r\nHost: node"},
      {"web client", WebClientHandler(n.b), ""},
      {"serve HTTPS", ServePortHandler(*n.b, 443), ""},
      {"serve HTTPS, a hello cut short", ServePortHandler(*n.b, 443), kHelloCutShort},
      {"serve TLS-terminating forward", ServePortHandler(*n.b, 6000), ""},
      {"serve TLS-terminating forward, a hello cut short", ServePortHandler(*n.b, 6000), kHelloCutShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCPHandler h = c.handler(*netip::ParseAddrPort("100.64.0.2:1"));
    ASSERT_TRUE(h);
    auto [client, server] = netio::Pipe(1 << 16);
    const auto start = std::chrono::steady_clock::now();
    Task t = Go("caps-silent", [h, server = server] { (void)h(server); });
    if (!c.sent.empty()) {
      ASSERT_TRUE(client->Write(c.sent).ok());
    }
    EXPECT_TRUE(ClosedWithin(*client, 3 * 2 * kTimeout));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%s: closed after %lld ms (deadline %lld ms)\n", c.name, static_cast<long long>(took.count()),
                static_cast<long long>(kTimeout / kMillisecond));
    (void)client->Close();
    t.Join();
  }
}

}  // namespace
}  // namespace halvern::ipnlocal
