// The in-network resolver's own answers, and what it forwards, against a
// scripted upstream on loopback.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/basetest/temp_dir.h"
#include "base/sprintf.h"
#include "net/dns/resolver/counters.h"
#include "net/dns/resolver/forwarder_test_util.h"
#include "net/dns/resolver/resolver.h"

namespace halvern::resolver {
namespace {

using dnsmessage::Message;
using dnsmessage::RCode;
using dnsmessage::Type;
using fwdtest::Bytes;
using netip::MustParseAddr;

const netip::AddrPort kClient = netip::MustParseAddrPort("127.0.0.1:5353");

// "rcode=N aa=B [answers] soa=ZONE": the parts of an answer the cases pin.
std::string describe(const Bytes& bs) {
  Result<Message> m = Message::Parse(bs);
  if (!m.ok()) return "unparsable: " + m.error().Message();
  std::string s = Sprintf("rcode=%d aa=%t [", int(m->Header.RCode), m->Header.Authoritative);
  for (const dnsmessage::Resource& r : m->Answers) {
    if (s.back() != '[') s += ' ';
    s += Sprintf("%d/", r.Header.TTL);
    if (auto* a = std::get_if<dnsmessage::AResource>(&r.Body)) s += "A:" + netip::Addr::From4(a->A).String();
    if (auto* a = std::get_if<dnsmessage::AAAAResource>(&r.Body)) s += "AAAA:" + netip::Addr::From16(a->AAAA).String();
    if (auto* p = std::get_if<dnsmessage::PTRResource>(&r.Body)) s += "PTR:" + p->PTR;
  }
  s += "]";
  for (const dnsmessage::Resource& r : m->Authorities) {
    if (auto* soa = std::get_if<dnsmessage::SOAResource>(&r.Body)) {
      s += Sprintf(" soa=%s/%d/%d", r.Header.Name, r.Header.TTL, soa->MinTTL);
    }
  }
  return s;
}

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = eventbus::Bus::New();
    tracker_ = health::NewTracker(bus_);
    auto dialer = std::make_shared<Dialer>(Dialer{netmon::Monitor::NewStatic(), SystemForwarderDialer()});
    r_ = Resolver::New(logger::Logf(), nullptr, dialer, tracker_, nullptr,
                       ViaSuffixes{dnsname::FQDN("corv.net."), dnsname::FQDN("corvane.net.")});
    Config cfg;
    cfg.Routes[dnsname::FQDN(".")].emplace().push_back(dnstype::Resolver{.Addr = upstream_.Addr()});
    cfg.Hosts = {
        {dnsname::FQDN("host.corv.net."), {MustParseAddr("100.64.0.1"), MustParseAddr("fd7a:115c:a1e0::1")}},
        {dnsname::FQDN("v4only.corv.net."), {MustParseAddr("100.64.0.2")}},
        {dnsname::FQDN("sub.corv.net."), {MustParseAddr("100.64.0.3")}},
        {dnsname::FQDN("nosub.corv.net."), {MustParseAddr("100.64.0.4")}},
    };
    cfg.SubdomainHosts.Add(dnsname::FQDN("sub.corv.net."));
    cfg.LocalDomains = {dnsname::FQDN("corv.net."), dnsname::FQDN("64.100.in-addr.arpa.")};
    ASSERT_FALSE(r_->SetConfig(std::move(cfg)));
  }
  void TearDown() override {
    r_->Close();
    bus_->Close();
    tracker_.WaitShutdownForTest();
  }

  Result<Bytes> query(const Bytes& q, const std::string& family = "udp") {
    auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);
    Result<Bytes> out = r_->Query(ctx, q, family, kClient);
    cancel();
    return out;
  }

  // Upstream answers carry no AA flag, which tells them from local ones.
  fwdtest::StubUpstream upstream_{[](const Bytes& q, bool) {
    return fwdtest::makeAnswer(q, 0);
  }};
  std::shared_ptr<eventbus::Bus> bus_;
  health::Tracker tracker_;
  std::shared_ptr<Resolver> r_;
};

TEST_F(ResolverTest, Answers) {
  const std::string kSOA = " soa=corv.net./10/10";
  const std::string kFwd = "rcode=0 aa=false []";
  struct Case {
    std::string name;
    Type type;
    std::string want;
  };
  const Case cases[] = {
      {"host.corv.net.", Type::A, "rcode=0 aa=true [5/A:100.64.0.1]"},
      {"HoSt.CORV.net.", Type::AAAA, "rcode=0 aa=true [5/AAAA:fd7a:115c:a1e0::1]"},
      {"host.corv.net.", Type::ALL, "rcode=0 aa=true [5/A:100.64.0.1]"},
      {"v4only.corv.net.", Type::AAAA, "rcode=0 aa=true []" + kSOA},
      {"v4only.corv.net.", Type::TXT, "rcode=0 aa=true []"},
      {"v4only.corv.net.", Type::NS, "rcode=4 aa=true []"},
      {"deep.x.sub.corv.net.", Type::A, "rcode=0 aa=true [5/A:100.64.0.3]"},
      {"x.nosub.corv.net.", Type::A, "rcode=3 aa=true []" + kSOA},
      {"missing.corv.net.", Type::A, "rcode=3 aa=true []" + kSOA},
      {"hidden.onion.", Type::A, "rcode=3 aa=true []"},
      {std::string(kResolverName), Type::A, "rcode=0 aa=true [5/A:100.100.100.100]"},
      {std::string(kResolverName), Type::AAAA, "rcode=0 aa=true [5/AAAA:fd7a:115c:a1e0::53]"},
      {"10-1-2-3-via-7.", Type::AAAA, "rcode=0 aa=true [5/AAAA:fd7a:115c:a1e0:b1a:0:7:a01:203]"},
      {"10-1-2-3-via-0x10.x.corv.net.", Type::AAAA, "rcode=0 aa=true [5/AAAA:fd7a:115c:a1e0:b1a:0:10:a01:203]"},
      {"10-1-2-3-via-7.", Type::A, "rcode=0 aa=true []"},
      {"10-1-2-3-via-7x.", Type::A, kFwd},
      {"10-1-2-3-via-7.elsewhere.org.", Type::AAAA, kFwd},
      {"1.0.64.100.in-addr.arpa.", Type::PTR, "rcode=0 aa=true [5/PTR:host.corv.net.]"},
      {"100.100.100.100.in-addr.arpa.", Type::PTR, "rcode=0 aa=true [5/PTR:" + std::string(kResolverName) + "]"},
      {"3.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa.", Type::PTR,
       "rcode=0 aa=true [5/PTR:" + std::string(kResolverName) + "]"},
      {"9.9.64.100.in-addr.arpa.", Type::PTR, "rcode=3 aa=true [] soa=64.100.in-addr.arpa./10/10"},
      {"4.3.2.1.in-addr.arpa.", Type::PTR, kFwd},
      {"lb._dns-sd._udp.0.0.64.100.in-addr.arpa.", Type::PTR, "rcode=3 aa=false []"},
      {"example.org.", Type::A, kFwd},
  };
  for (const Case& c : cases) {
    Result<Bytes> out = query(fwdtest::makeQuery(7, c.name, std::nullopt, c.type));
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().Message();
    EXPECT_EQ(describe(*out), c.want) << c.name << " " << int(c.type);
  }
}

// Neither a response nor a question-less message is ever forwarded.
TEST_F(ResolverTest, MalformedQueriesAreFormatErrors) {
  Bytes response = fwdtest::makeQuery(1, "example.org.");
  response[2] |= 0x80;
  Bytes noQuestion = fwdtest::makeQuery(2, "example.org.");
  noQuestion.resize(12);
  noQuestion[5] = 0;  // QDCOUNT
  const int64_t noQ = counters().dns_query_respond_error_no_question.Value();
  for (const Bytes& q : {response, noQuestion}) {
    Result<Bytes> out = query(q);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(describe(*out), "rcode=1 aa=true []");
  }
  EXPECT_EQ(upstream_.udpQueries(), 0);
  EXPECT_EQ(counters().dns_query_respond_error_no_question.Value(), noQ + 1);
}

// A local answer above 512 bytes is flagged truncated for a UDP client
// without EDNS, and left whole over TCP or with room advertised.
TEST_F(ResolverTest, TruncatedAboveClientPayload) {
  const std::string label(60, 'l');
  const std::string longName = label + "." + label + "." + label + "." + label + ".corv.net.";
  Config cfg;
  cfg.Hosts = {{dnsname::FQDN(longName), {MustParseAddr("100.64.0.9")}}};
  cfg.LocalDomains = {dnsname::FQDN("corv.net.")};
  ASSERT_FALSE(r_->SetConfig(std::move(cfg)));
  auto tc = [](const Bytes& b) { return (b[2] & 0x02) != 0; };
  Result<Bytes> udp = query(fwdtest::makeQuery(1, longName));
  ASSERT_TRUE(udp.ok());
  EXPECT_GT(udp->size(), 512u);
  EXPECT_TRUE(tc(*udp));
  EXPECT_FALSE(tc(*query(fwdtest::makeQuery(1, longName), "tcp")));
  EXPECT_FALSE(tc(*query(fwdtest::makeQuery(1, longName, 1232))));
}

TEST_F(ResolverTest, QueryAfterClose) {
  r_->Close();
  r_->Close();
  Result<Bytes> out = query(fwdtest::makeQuery(1, "host.corv.net."));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "use of closed network connection");
  EXPECT_EQ(upstream_.udpQueries(), 0);
}

// A mesh host table installed by the local backend answers names, their
// subdomains and reverse lookups next to the configured hosts.
TEST_F(ResolverTest, MeshHostTable) {
  struct table : ZividEZUHosts {
    std::pair<std::vector<netip::Addr>, bool> LookupHost(const dnsname::FQDN& n) override {
      if (n.String() == "peer.corv.net.") return {{MustParseAddr("100.64.1.1")}, true};
      return {{}, false};
    }
    std::pair<dnsname::FQDN, bool> LookupPTR(const netip::Addr& ip) override {
      if (ip == MustParseAddr("100.64.1.1")) return {dnsname::FQDN("peer.corv.net."), true};
      return {{}, false};
    }
    bool SubdomainHost(const dnsname::FQDN& n) override { return n.String() == "peer.corv.net."; }
  };
  r_->SetZividEZUHosts(std::make_shared<table>());
  EXPECT_EQ(describe(*query(fwdtest::makeQuery(1, "peer.corv.net."))), "rcode=0 aa=true [5/A:100.64.1.1]");
  EXPECT_EQ(describe(*query(fwdtest::makeQuery(1, "a.peer.corv.net."))), "rcode=0 aa=true [5/A:100.64.1.1]");
  EXPECT_EQ(describe(*query(fwdtest::makeQuery(1, "1.1.64.100.in-addr.arpa.", std::nullopt, Type::PTR))),
            "rcode=0 aa=true [5/PTR:peer.corv.net.]");
  r_->SetZividEZUHosts(nullptr);
  EXPECT_EQ(describe(*query(fwdtest::makeQuery(1, "peer.corv.net."))), "rcode=3 aa=true [] soa=corv.net./10/10");
}

class PeerQueryTest : public ResolverTest {
 protected:
  void writeResolvConf(const std::string& text) {
    std::ofstream(path_) << text;
    r_->SetResolvConfPathForTest(path_);
  }
  Result<Bytes> peerQuery(const std::string& name, NameFilter filter) {
    auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);
    Result<Bytes> out = r_->HandlePeerDNSQuery(ctx, fwdtest::makeQuery(3, name), kClient, filter);
    cancel();
    return out;
  }
  const basetest::TempDir tmp_{"resolv"};
  const std::string path_ = (tmp_ / "resolv.conf").string();
};

// The filter sees the name lower-cased, so a lower-case deny rule holds
// against any letter case; the answer keeps the question as asked.
TEST_F(PeerQueryTest, RefusedNames) {
  writeResolvConf("nameserver 100.100.100.100\n");
  std::vector<std::string> seen;
  auto deny = [&](std::string_view n) {
    seen.emplace_back(n);
    return n != "blocked.example.";
  };
  for (const std::string name : {"blocked.example.", "BlOcKeD.Example."}) {
    Result<Bytes> out = peerQuery(name, deny);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    Result<Message> m = Message::Parse(*out);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->Header.RCode, RCode::Refused);
    ASSERT_EQ(m->Questions.size(), 1u);
    EXPECT_EQ(m->Questions[0].Name, name);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"blocked.example.", "blocked.example."}));
  EXPECT_EQ(upstream_.udpQueries() + upstream_.tcpConns(), 0);
}

// A resolver file naming the in-network resolver leaves the choice to the
// forwarder's routes; one without name servers fails.
TEST_F(PeerQueryTest, ResolverFile) {
  auto allow = [](std::string_view) { return true; };
  writeResolvConf("# comment\nnameserver 100.100.100.100\n");
  Result<Bytes> out = peerQuery("example.org.", allow);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(describe(*out), "rcode=0 aa=false []");
  EXPECT_GE(upstream_.udpQueries() + upstream_.tcpConns(), 1);

  writeResolvConf("search corv.net\n");
  out = peerQuery("example.org.", allow);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "resolv.conf has no nameservers");

  std::filesystem::remove(path_);
  EXPECT_FALSE(peerQuery("example.org.", allow).ok());
  EXPECT_FALSE(r_->HandlePeerDNSQuery(Background(), Bytes(5, 0), kClient, allow).ok());
}

}  // namespace
}  // namespace halvern::resolver
