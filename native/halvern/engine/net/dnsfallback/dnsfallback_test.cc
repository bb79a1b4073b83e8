#include "net/dnsfallback/dnsfallback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "base/sprintf.h"
#include "net/httpstub/httpstub.h"
#include "net/tlsconn/certificate.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "platform/nstest/nstest.h"
#include "types/wire/codec.h"

namespace halvern::dnsfallback {
namespace {

// What a relay stub answers for "ctrl.test".
enum class Answer { kAddrs, kNotFound, kEmptyList };

// Relay stubs "relayN.test" on 127.0.0.N (N = 2..7), all on one port, with
// certificates from a test CA that SSL_CERT_FILE makes the system's.
class Relays : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::move(*tlstest::CertDir::Create());
    tlstest::CertSpec leaf{.subject = "/CN=relay"};
    for (int n = 2; n <= 7; n++) leaf.dns_names.push_back(Sprintf("relay%d.test", n));
    ASSERT_FALSE(dir_->Make("ca", {.subject = "/CN=Relay Test Root", .ca = true}));
    ASSERT_FALSE(dir_->Make("leaf", leaf, "ca"));
    ASSERT_FALSE(::mkdir((dir_->dir() + "/empty").c_str(), 0700));
    ::setenv("SSL_CERT_FILE", dir_->Cert("ca").c_str(), 1);
    ::setenv("SSL_CERT_DIR", (dir_->dir() + "/empty").c_str(), 1);
    auto tls = std::make_shared<tlsconn::Config>();
    tls->certificate = std::make_shared<tlsconn::KeyPair>(
        *tlsconn::KeyPair::FromPEM(dir_->PEM("leaf"), tlstest::ReadFile(dir_->Key("leaf"))));

    // One port for all six, drawn where other tests' sockets do not land;
    // should one address have it taken all the same, another is tried.
    Error last;
    for (int attempt = 0; attempt < 5 && servers_.size() < 6; attempt++) {
      servers_.clear();
      const uint16_t port = nstest::FreeLoopbackPort();
      for (int n = 2; n <= 7; n++) {
        const std::string ip = Sprintf("127.0.0.%d", n);
        auto s = httpstub::Server::Start(netip::AddrPort(netip::MustParseAddr(ip), port),
                                         [this, ip](const httpstub::Request& r) { return Serve(ip, r); }, tls);
        if (!s.ok()) {
          last = s.error();
          break;
        }
        servers_.push_back(std::move(*s));
      }
    }
    ASSERT_EQ(servers_.size(), 6u) << last.Message();
    SetPortForTest(servers_[0]->Addr().port());
  }
  void TearDown() override {
    servers_.clear();
    dir_.reset();
  }

  void Set(int n, Answer a) {
    std::lock_guard lk(mu_);
    answers_[Sprintf("127.0.0.%d", n)] = a;
  }
  std::vector<std::string> Targets() {
    std::lock_guard lk(mu_);
    return std::exchange(targets_, {});
  }

 private:
  httpstub::Reply Serve(const std::string& ip, const httpstub::Request& r) {
    std::lock_guard lk(mu_);
    targets_.push_back(r.header.Get("Host") + r.target);
    switch (answers_[ip]) {
      case Answer::kNotFound:
        return {.status = 404, .reason = "Not Found"};
      case Answer::kEmptyList:
        return {.content_type = "application/json", .body = R"({"ctrl.test": []})"};
      case Answer::kAddrs:
        break;
    }
    return {.content_type = "application/json", .body = R"({"ctrl.test": ["10.1.2.3"], "other.test": ["10.9.9.9"]})"};
  }

  std::unique_ptr<tlstest::CertDir> dir_;
  std::vector<std::unique_ptr<httpstub::Server>> servers_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> targets_;
};
Relays* const relays = static_cast<Relays*>(::testing::AddGlobalTestEnvironment(new Relays));

struct Node {
  int region;
  std::string host, v4, v6;
};

std::string MapJSON(const std::vector<Node>& nodes) {
  std::map<int, std::string> regions;
  for (const auto& n : nodes) {
    std::string& r = regions[n.region];
    r += Sprintf(R"(%s{"Name":"%s","RegionID":%d,"HostName":"%s","IPv4":"%s","IPv6":"%s","CanPort80":true})",
                 r.empty() ? "" : ",", n.host, n.region, n.host, n.v4, n.v6);
  }
  std::string out;
  for (const auto& [id, nodes_json] : regions) {
    out += Sprintf(R"(%s"%d":{"RegionID":%d,"RegionCode":"r%d","RegionName":"r%d","Nodes":[%s]})",
                   out.empty() ? "" : ",", id, id, id, id, nodes_json);
  }
  return R"({"Regions":{)" + out + "}}";
}

corvcfg::ZUZUMap Map(const std::vector<Node>& nodes) {
  corvcfg::ZUZUMap m;
  EXPECT_FALSE(wire::Unmarshal(MapJSON(nodes), &m));
  return m;
}

class LookupTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetStaticMapForTest("");
    UpdateCache(std::nullopt, logger::Discard);
    relays->Targets();
    for (int n = 2; n <= 7; n++) relays->Set(n, Answer::kAddrs);
  }
  Result<std::vector<netip::Addr>> Lookup(const std::string& host, const Context& ctx = Background()) {
    return MakeLookupFunc(logger::FromLines([this](std::string_view l) { lines_.emplace_back(l); }), nullptr)(ctx,
                                                                                                             host);
  }
  std::vector<std::string> Lines(std::string_view containing) const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(containing) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::vector<std::string> lines_;
};

TEST_F(LookupTest, IPLiteralIsReturnedWithoutAsking) {
  auto r = Lookup("2001:db8::7");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::vector<netip::Addr>{netip::MustParseAddr("2001:db8::7")});
  EXPECT_TRUE(lines_.empty());
  EXPECT_TRUE(relays->Targets().empty());
}

TEST_F(LookupTest, AsksAtMostSixIPv4NodesAndNoIPv6) {
  std::vector<Node> nodes;
  for (int n = 2; n <= 9; n++) nodes.push_back({n, Sprintf("relay%d.test", n), Sprintf("127.0.0.%d", n), "::1"});
  SetStaticMapForTest(MapJSON(nodes));
  for (int n = 2; n <= 7; n++) relays->Set(n, Answer::kNotFound);

  auto r = Lookup("ctrl.test");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no DNS fallback candidates remain for \"ctrl.test\"");
  const auto tried = Lines("trying bootstrapDNS(");
  ASSERT_EQ(tried.size(), 6u);
  for (const auto& l : tried) EXPECT_NE(l.find("\"127.0.0."), std::string::npos) << l;
  // Each stub that was asked saw the query for the name it serves.
  for (const auto& t : relays->Targets()) EXPECT_TRUE(t.ends_with(".test/bootstrap-dns?q=ctrl.test")) << t;
}

// IPv4 candidates come first, so a node with only an (IPv4-mapped) IPv6
// address is asked second.
TEST_F(LookupTest, FailingAndEmptyAnswersGoOnToTheNextNode) {
  struct Case {
    Answer first;
    std::string want_line;  // about the first node; empty: none
  } cases[] = {
      {Answer::kNotFound, R"(bootstrapDNS("relay2.test", "127.0.0.2") for "ctrl.test" error: 404 Not Found)"},
      {Answer::kEmptyList, ""},
  };
  SetStaticMapForTest(MapJSON({{1, "relay2.test", "127.0.0.2", ""}, {1, "relay3.test", "", "::ffff:127.0.0.3"}}));
  for (const auto& c : cases) {
    lines_.clear();
    relays->Set(2, c.first);
    auto r = Lookup("ctrl.test");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, std::vector<netip::Addr>{netip::MustParseAddr("10.1.2.3")});
    EXPECT_EQ(Lines("relay2.test").size(), c.want_line.empty() ? 1u : 2u);
    EXPECT_EQ(Lines("error:"), c.want_line.empty() ? std::vector<std::string>{} : std::vector{c.want_line});
    EXPECT_EQ(Lines(" = "),
              std::vector<std::string>{R"(bootstrapDNS("relay3.test", "::ffff:127.0.0.3") for "ctrl.test" = [10.1.2.3])"});
  }
}

TEST_F(LookupTest, CertificateForAnotherNameFails) {
  SetStaticMapForTest(MapJSON({{1, "wrong.test", "127.0.0.2", ""}}));
  auto r = Lookup("ctrl.test");
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(Lines("error:").size(), 1u);
}

TEST_F(LookupTest, NoCandidatesAndEndedContext) {
  SetStaticMapForTest(MapJSON({{1, "relay2.test", "", ""}}));
  auto r = Lookup("ctrl.test");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no DNS fallback options for \"ctrl.test\"");

  // A learned region makes its nodes candidates.
  UpdateCache(Map({{900, "relay4.test", "127.0.0.4", ""}}), logger::Discard);
  ASSERT_TRUE(Lookup("ctrl.test").ok());

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  r = Lookup("ctrl.test", ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrContextCanceled()));
}

std::vector<std::string> Hosts(const corvcfg::ZUZUMap& m, int region) {
  std::vector<std::string> out;
  if (!m.Regions || !m.Regions->contains(region)) return out;
  for (const auto& n : *m.Regions->at(region)->Nodes) out.push_back(n->HostName + "=" + n->IPv4);
  return out;
}

TEST_F(LookupTest, LearnedMapMerge) {
  SetStaticMapForTest(MapJSON({{1, "a.test", "192.0.2.1", ""}, {2, "b.test", "192.0.2.2", ""}}));
  UpdateCache(Map({{1, "a.test", "198.51.100.1", ""}, {1, "new.test", "198.51.100.2", ""},
                   {900, "far.test", "198.51.100.9", ""}}),
              logger::Discard);
  corvcfg::ZUZUMap m = GetZUZUMap();
  EXPECT_EQ(Hosts(m, 1), (std::vector<std::string>{"a.test=192.0.2.1", "new.test=198.51.100.2"}));
  EXPECT_EQ(Hosts(m, 2), (std::vector<std::string>{"b.test=192.0.2.2"}));
  EXPECT_EQ(Hosts(m, 900), (std::vector<std::string>{"far.test=198.51.100.9"}));

  UpdateCache(std::nullopt, logger::Discard);
  EXPECT_TRUE(Hosts(GetZUZUMap(), 900).empty());
}

TEST(StaticMapTest, ShippedMapDecodes) {
  corvcfg::ZUZUMap m = GetZUZUMap();
  ASSERT_TRUE(m.Regions.has_value());
  EXPECT_EQ(m.Regions->size(), 12u);
  size_t nodes = 0;
  for (const auto& [id, r] : *m.Regions) {
    EXPECT_EQ(r->RegionCode, "r" + id.String());
    for (const auto& n : *r->Nodes) {
      nodes++;
      EXPECT_TRUE(netip::ParseAddr(n->IPv4).ok() && netip::ParseAddr(n->IPv6).ok() && n->CanPort80) << n->HostName;
    }
  }
  EXPECT_EQ(nodes, 24u);
}

}  // namespace
}  // namespace halvern::dnsfallback
