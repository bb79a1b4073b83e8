// Waking a device through the user's other devices: the MAC forms, which
// peers are asked, and the answer built from fake peer APIs that answer
// 200, 403, with errors, or never.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "envknob/envknob.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/deskstream_wol.h"
#include "ipn/notify.h"
#include "types/key/node.h"

namespace halvern::bridge {
namespace {
namespace wol_test {

using bridgetest::BridgeFixture;
using bridgetest::FakeApi;

// A peer API on loopback: every request gets `response`, or nothing at all
// while `hang` is set (the connection is held until the server goes).
class FakePeerAPI {
 public:
  explicit FakePeerAPI(std::string response, bool hang = false) : response_(std::move(response)), hang_(hang) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakePeerAPI() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  uint16_t port() const { return port_; }
  std::string request() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return request_;
  }

 private:
  void Serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string in;
      std::array<char, 4096> buf;
      while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf.data(), buf.size());
        if (n <= 0) break;
        in.append(buf.data(), size_t(n));
      }
      {
        MutexLock l(mu_);
        request_ = in.substr(0, in.find("\r\n"));
      }
      if (hang_) {
        held_.push_back(c);
        continue;
      }
      (void)!::write(c, response_.data(), response_.size());
      ::close(c);
    }
  }

  std::string response_;
  bool hang_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> held_;  // the serving thread's
  Mutex mu_;
  std::string request_ HV_GUARDED_BY(mu_);
  std::thread thread_;
};

std::string OK(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

struct Peer {
  std::string name;
  int64_t user = 1;
  bool online = true;
  bool tagged = false;
  uint16_t port = 0;  // the peerapi4 service; 0: none
};

// A running bridge whose status lists the peers (mesh addresses 100.64.0.10
// on, dialled on loopback) and whose network map carries their services.
class WakePeerTest : public ::testing::Test {
 protected:
  void Seed(const std::vector<Peer>& peers) {
    srv = f.UpAndRunning();
    ipn::Notify n;
    n.PeersChanged.emplace();
    srv->Api([&](FakeApi& a) {
      a.status.Self = ipnstate::PeerStatus{};
      a.status.Self->UserID = corvcfg::UserID(1);
      a.status.Peer.emplace();
      for (size_t i = 0; i < peers.size(); ++i) {
        const Peer& p = peers[i];
        const std::string ip = "100.64.0." + std::to_string(10 + i);
        ipnstate::PeerStatus ps;
        ps.ID = corvcfg::StableNodeID("n" + p.name);
        ps.HostName = p.name;
        ps.UserID = corvcfg::UserID(p.user);
        ps.Online = p.online;
        ps.CorvaneIPs = std::vector<netip::Addr>{netip::MustParseAddr("fd7a:115c:a1e0::" + std::to_string(i + 1)),
                                                 netip::MustParseAddr(ip)};
        std::array<uint8_t, 32> raw{};
        raw[0] = uint8_t(i + 1);
        (*a.status.Peer)[key::NodePublicFromRaw32(raw)] = ps;

        corvcfg::Node node;
        node.ID = corvcfg::NodeID(int64_t(i + 1));
        node.StableID = ps.ID;
        if (p.tagged) node.Tags = std::vector<std::string>{"tag:server"};
        corvcfg::Hostinfo hi;
        if (p.port != 0) {
          hi.Services = std::vector<corvcfg::Service>{{.Proto = corvcfg::ServiceProto("peerapi4"), .Port = p.port}};
        }
        node.Hostinfo = corvcfg::HostinfoView(hi);
        n.PeersChanged->push_back(corvcfg::NodeView(node));
        srv->names[ip] = "127.0.0.1";
      }
    });
    ASSERT_TRUE(f.b->ApplyIPNNotify(n, srv));
  }

  BridgeFixture f;
  std::shared_ptr<bridgetest::FakeMeshServer> srv;
};

TEST(WolURL, EscapesTheMACAndBracketsIPv6) {
  EXPECT_EQ(wolURL("100.64.0.7", 41234, "0a:1b:2c:3d:4e:5f"), "http://100.64.0.7:41234/v0/wol?mac=0a%3A1b%3A2c%3A3d%3A4e%3A5f");
  EXPECT_EQ(wolURL("fd7a::1", 80, "0A-1B"), "http://[fd7a::1]:80/v0/wol?mac=0A-1B");
}

TEST(WakePeer, TheMACFormsAndTheStateBeforeAnyHelper) {
  BridgeFixture f;
  const std::string not_connected = R"({"ok":null,"failed":null,"tried":0,"error":"not connected"})";
  for (const char* mac : {"0a:1b:2c:3d:4e:5f", "0A:1B:2C:3D:4E:5F", "0a-1b-2c-3d-4e-5f", "0A-1B-2C-3D-4E-5F",
                          "0a1b.2c3d.4e5f", "0A1B.2C3D.4E5F"}) {
    EXPECT_EQ(f.b->WakePeer(mac), not_connected) << mac;
  }
  for (const char* mac : {"0a:1b:2c", "", "0a:1b:2c:3d:4e:5g", "0a:1b-2c:3d:4e:5f"}) {
    EXPECT_EQ(f.b->WakePeer(mac), R"({"ok":null,"failed":null,"tried":0,"error":"invalid MAC address"})") << mac;
  }
  auto srv = f.UpAndRunning();
  srv->Api([](FakeApi& a) { a.status_err = Error::New("local API down"); });
  EXPECT_EQ(f.b->WakePeer("0a:1b:2c:3d:4e:5f"),
            R"({"ok":null,"failed":null,"tried":0,"error":"status unavailable"})");
}

TEST_F(WakePeerTest, OnlyUntaggedOnlineDevicesOfTheUserAreAsked) {
  FakePeerAPI api(OK(R"({"SentTo":["eth0"],"Errors":null})"));
  Seed({{.name = "tagged", .tagged = true, .port = api.port()},
        {.name = "stranger", .user = 2, .port = api.port()},
        {.name = "asleep", .online = false, .port = api.port()},
        {.name = "nopeerapi"}});
  EXPECT_EQ(f.b->WakePeer("0a:1b:2c:3d:4e:5f"),
            R"({"ok":[],"failed":[],"tried":0,"error":"no online device on your account to relay the wake packet"})");
  EXPECT_EQ(api.request(), "");
}

TEST_F(WakePeerTest, EachHelpersAnswerStandsInTheResult) {
  FakePeerAPI fast(OK(R"({"SentTo":["eth0","wlan0"],"Errors":null})"));
  FakePeerAPI forbidden("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  FakePeerAPI silent("", /*hang=*/true);
  FakePeerAPI nothing(OK(R"({"SentTo":null,"Errors":null})"));
  FakePeerAPI broken(OK(R"({"SentTo":null,"Errors":["eth0: no route","wlan0: down"]})"));
  Seed({{.name = "fast", .port = fast.port()},
        {.name = "forbidden", .port = forbidden.port()},
        {.name = "silent", .port = silent.port()},
        {.name = "nothing", .port = nothing.port()},
        {.name = "broken", .port = broken.port()},
        {.name = "tagged", .tagged = true, .port = fast.port()}});

  const auto start = std::chrono::steady_clock::now();
  const nlohmann::json r = nlohmann::json::parse(f.b->WakePeer("0a:1b:2c:3d:4e:5f"));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("wake with a silent helper took %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, std::chrono::seconds(9)) << "the silent helper's 3 s limit";

  EXPECT_EQ(fast.request(), "POST /v0/wol?mac=0a%3A1b%3A2c%3A3d%3A4e%3A5f HTTP/1.1");
  EXPECT_EQ(r["tried"], 5);
  EXPECT_EQ(r["ok"], nlohmann::json::array({"fast"}));
  EXPECT_FALSE(r.contains("error"));
  std::map<std::string, std::string> failed;
  for (const auto& e : r["failed"]) failed[e["name"]] = e["error"];
  ASSERT_EQ(failed.size(), 4u) << r.dump();
  EXPECT_EQ(failed["forbidden"], "helper returned 403 Forbidden");
  EXPECT_EQ(failed["nothing"], "no interface could send");
  EXPECT_EQ(failed["broken"], "eth0: no route; wlan0: down");
  EXPECT_FALSE(failed["silent"].empty());
}

TEST(WakeMACKnob, SetToAutoUnlessGiven) {
  const std::string before = envknob::Getenv("QV_WAKE_MAC");
  envknob::Setenv("QV_WAKE_MAC", "");
  { BridgeFixture f; }
  EXPECT_EQ(envknob::Getenv("QV_WAKE_MAC"), "auto");
  envknob::Setenv("QV_WAKE_MAC", "0a:1b:2c:3d:4e:5f");
  { BridgeFixture f; }
  EXPECT_EQ(envknob::Getenv("QV_WAKE_MAC"), "0a:1b:2c:3d:4e:5f");
  envknob::Setenv("QV_WAKE_MAC", before);
}

}  // namespace wol_test
}  // namespace
}  // namespace halvern::bridge
