#include <gtest/gtest.h>
#include <sys/socket.h>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/protect.h"
#include "net/httpserve/httpserve.h"
#include "net/netio/socket.h"

namespace halvern::bridge {
namespace {

using nlohmann::json;

// A local server: "/from" redirects to "/to", "/big" sends 3 MiB, "/echo"
// answers with the request's method, X-Custom header and body.
struct LocalServer {
  std::unique_ptr<httpserve::Server> srv;
  LocalServer() {
    auto ln = netio::ListenTCP(netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0));
    EXPECT_TRUE(ln.ok());
    srv = std::make_unique<httpserve::Server>(*ln, [](httpapi::ResponseWriter& w, const httpapi::Request& r) {
      if (r.path == "/from") {
        w.Header().Set("Location", "/to?x=1");
        w.WriteHeader(302);
        return;
      }
      if (r.path == "/loop") {
        w.Header().Set("Location", "/loop");
        w.WriteHeader(302);
        return;
      }
      if (r.path == "/big") {
        std::string chunk(64 * 1024, 'b');
        for (int i = 0; i < 48; ++i) w.Write(chunk);
        return;
      }
      std::string body;
      uint8_t buf[1024];
      for (;;) {
        Result<size_t> n = r.body->Read(buf);
        if (!n.ok() || *n == 0) break;
        body.append(reinterpret_cast<const char*>(buf), *n);
      }
      w.Header().Set("X-Path", r.path);
      w.WriteHeader(r.path == "/missing" ? 404 : 200);
      w.Write(r.method + "|" + r.header.Get("X-Custom") + "|" + body);
    });
  }
  std::string URL(const std::string& path) { return "http://" + srv->Addr().String() + path; }
};

class RecordingProtector final : public SocketProtector {
 public:
  explicit RecordingProtector(Error fail = {}) : fail_(std::move(fail)) {}
  Error Protect(int32_t fd) override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    MutexLock l(mu_);
    // Seen before connect: the socket has no peer yet.
    unconnected_.push_back(::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 && errno == ENOTCONN);
    return fail_;
  }
  std::vector<bool> Seen() {
    MutexLock l(mu_);
    return unconnected_;
  }

 private:
  const Error fail_;
  Mutex mu_;
  std::vector<bool> unconnected_ HV_GUARDED_BY(mu_);
};

TEST(BridgeNativeHTTP, RedirectsLimitsHeadersAndErrors) {
  LocalServer s;
  auto b = std::make_shared<Bridge>("", BridgeOptions{});

  json r = json::parse(b->NativeHTTP("", s.URL("/from"), "", ""));
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(r["body"], "GET||");
  EXPECT_EQ(r["headers"]["X-Path"], "/to");
  EXPECT_FALSE(r.contains("ok"));

  r = json::parse(b->NativeHTTP("GET", s.URL("/big"), "", ""));
  EXPECT_EQ(r["body"].get<std::string>().size(), 2u * 1024 * 1024);
  EXPECT_EQ(r["truncated"], true);

  r = json::parse(b->NativeHTTP("POST", s.URL("/missing"), R"({"x-custom":"v1"})", "payload"));
  EXPECT_EQ(r["status"], 404);
  EXPECT_EQ(r["body"], "POST|v1|payload");
  EXPECT_FALSE(r.contains("truncated"));
  for (const char* bad : {R"(["x"])", R"({"X-Custom":5})", "not json"}) {
    r = json::parse(b->NativeHTTP("GET", s.URL("/echo"), bad, ""));
    EXPECT_EQ(r["body"], "GET||") << bad;
  }

  EXPECT_EQ(b->NativeHTTP("GET", "", "", ""), R"({"ok":false,"error":"url is required"})");
  r = json::parse(b->NativeHTTP("GET", s.URL("/loop"), "", ""));
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE(r["error"].get<std::string>().find("stopped after 10 redirects"), std::string::npos) << r;
  r = json::parse(b->NativeHTTP("BAD METHOD", s.URL("/echo"), "", ""));
  EXPECT_EQ(r["ok"], false);
  r = json::parse(b->NativeHTTP("GET", "ftp://example.test/x", "", ""));
  EXPECT_EQ(r["ok"], false);
}

TEST(BridgeNativeHTTP, ProtectorSeesEverySocketBeforeConnect) {
  LocalServer s;
  auto b = std::make_shared<Bridge>("", BridgeOptions{});
  auto p = std::make_shared<RecordingProtector>();
  SetAndroidProtector(p);
  json r = json::parse(b->NativeHTTP("GET", s.URL("/from"), "", ""));
  EXPECT_EQ(r["status"], 200);
  // One connection per hop, each protected before it connected.
  EXPECT_EQ(p->Seen(), (std::vector<bool>{true, true}));

  auto refusing = std::make_shared<RecordingProtector>(Error::New("protect refused"));
  SetAndroidProtector(refusing);
  r = json::parse(b->NativeHTTP("GET", s.URL("/echo"), "", ""));
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE(r["error"].get<std::string>().find("protect refused"), std::string::npos) << r;

  // A removed protector is never called again.
  SetAndroidProtector(nullptr);
  r = json::parse(b->NativeHTTP("GET", s.URL("/echo"), "", ""));
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(refusing->Seen().size(), 1u);
  EXPECT_EQ(p->Seen().size(), 2u);
}

}  // namespace
}  // namespace halvern::bridge
