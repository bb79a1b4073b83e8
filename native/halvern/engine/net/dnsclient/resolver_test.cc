#include "net/dnsclient/resolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "base/mutex.h"
#include "net/dns/resolver/forwarder_test_util.h"
#include "net/dnsmessage/message.h"
#include "net/netio/socket.h"
#include "net/qvdial/udp_conn.h"

namespace halvern::dnsclient {
namespace {

using Addrs = std::vector<netip::Addr>;
using Bytes = std::vector<uint8_t>;
using resolver::fwdtest::StubUpstream;

// A name server's reply to `query`: its A or AAAA question answered with
// 192.0.2.1 / 2001:db8::1, after `edit`.
Bytes ServerReply(const Bytes& query, const std::function<void(dnsmessage::Message&)>& edit = {}) {
  // Starting from the query keeps its ID and question, without which the resolver would drop the
  // reply as a mismatch.
  dnsmessage::Message m = *dnsmessage::Message::Parse(query);
  m.Header.Response = true;
  const dnsmessage::Question& q = m.Questions.at(0);
  const dnsmessage::ResourceHeader rh{q.Name, q.Type, dnsmessage::Class::INET, 60, 0};
  if (q.Type == dnsmessage::Type::A) m.Answers.push_back({rh, dnsmessage::AResource{{192, 0, 2, 1}}});
  if (q.Type == dnsmessage::Type::AAAA) {
    m.Answers.push_back({rh, dnsmessage::AAAAResource{netip::MustParseAddr("2001:db8::1").As16()}});
  }
  // Runs last, so an edit can also remove the records added above. An empty function leaves the
  // reply as it is.
  if (edit) edit(m);
  return *m.Build(false);
}

// Lets a stub answer each family differently without relying on the order in which the queries
// arrive.
dnsmessage::Type QuestionType(const Bytes& query) { return dnsmessage::Message::Parse(query)->Questions.at(0).Type; }

// Sends every connection to `server`, whatever address the resolver picked,
// and notes what it was asked for.
class RedirectingDial {
 public:
  explicit RedirectingDial(std::string server) : server_(std::move(server)) {}

  DialFunc Func() {
    // Captures `this`, so the RedirectingDial must outlive every resolver that uses the function.
    return [this](const Context& ctx, std::string_view network,
                  std::string_view address) -> Result<std::shared_ptr<netio::Conn>> {
      {
        // The lock covers only the note and is released before the dial, which may block.
        MutexLock l(mu_);
        asked_.push_back(std::string(network) + " " + std::string(address));
      }
      if (network == "udp") return qvdial::DialUDP(ctx, "udp", server_);
      return netio::DialTCP(ctx, netip::MustParseAddrPort(server_));
    };
  }
  std::vector<std::string> Asked() {
    MutexLock l(mu_);
    return asked_;
  }

 private:
  const std::string server_;
  Mutex mu_;
  std::vector<std::string> asked_ HV_GUARDED_BY(mu_);
};

// A resolv.conf of the test's own.
class ResolvConf {
 public:
  explicit ResolvConf(const std::string& text) {
    // mkstemp replaces the X's in place, so path_ holds the real file name afterwards.
    path_ = ::testing::TempDir() + "resolv-XXXXXX";
    const int fd = ::mkstemp(path_.data());
    ::close(fd);
    // The temporary stream is destroyed at the end of this statement, which flushes the text
    // before a lookup reads the file.
    std::ofstream(path_) << text;
  }
  ~ResolvConf() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Result<Addrs> LookUp(DialFunc dial, const std::string& host, const std::string& resolv_conf = "/nonexistent") {
  return NewResolver(std::move(dial), resolv_conf)->LookupNetIP(Background(), host);
}

TEST(DNSClientResolverTest, BothFamiliesOverOneUDPConnection) {
  StubUpstream server([](const Bytes& q, bool) { return ServerReply(q); });
  RedirectingDial dial(server.Addr());
  Result<Addrs> r = LookUp(dial.Func(), "www.example");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The A address comes first because of the query order, whichever reply arrives first.
  EXPECT_EQ(*r, (Addrs{netip::MustParseAddr("192.0.2.1"), netip::MustParseAddr("2001:db8::1")}));
  // One dial here and two queries below show that both families shared the connection.
  EXPECT_EQ(dial.Asked(), std::vector<std::string>{"udp 127.0.0.1:53"});
  EXPECT_EQ(server.udpQueries(), 2);
  EXPECT_EQ(server.tcpConns(), 0);
}

TEST(DNSClientResolverTest, TruncatedAnswerIsAskedAgainOverTCP) {
  StubUpstream server([](const Bytes& q, bool tcp) {
    if (tcp || QuestionType(q) == dnsmessage::Type::AAAA) return ServerReply(q);
    return ServerReply(q, [](dnsmessage::Message& m) {
      m.Header.Truncated = true;
      m.Answers.clear();
    });
  });
  RedirectingDial dial(server.Addr());
  Result<Addrs> r = LookUp(dial.Func(), "big.example");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, (Addrs{netip::MustParseAddr("192.0.2.1"), netip::MustParseAddr("2001:db8::1")}));
  // The complete AAAA answer causes no second TCP dial, and the retry goes to the same server
  // address.
  EXPECT_EQ(dial.Asked(), (std::vector<std::string>{"udp 127.0.0.1:53", "tcp 127.0.0.1:53"}));
  EXPECT_EQ(server.tcpConns(), 1);
}

TEST(DNSClientResolverTest, AnswersAndFailuresOfBothFamilies) {
  using Edit = std::function<void(dnsmessage::Message&)>;
  // Leaves the code at success: the name exists but has no records of that type, unlike nxdomain
  // below.
  const Edit none = [](dnsmessage::Message& m) { m.Answers.clear(); };
  const Edit nxdomain = [](dnsmessage::Message& m) {
    m.Answers.clear();
    m.Header.RCode = dnsmessage::RCode::NameError;
  };
  const Edit servfail = [](dnsmessage::Message& m) {
    m.Answers.clear();
    m.Header.RCode = dnsmessage::RCode::ServerFailure;
  };
  // `a` and `aaaa` edit the reply for each family; {} leaves the normal address in. The last case
  // pairs a failed A with an empty AAAA, where the failure has to be reported and not "no such
  // host".
  struct Case {
    const char* name;
    Edit a, aaaa;
    std::string want;  // the addresses, or the error
  } cases[] = {
      {"no AAAA record", {}, none, "[192.0.2.1]"},
      {"AAAA server failure", {}, servfail, "[192.0.2.1]"},
      {"no records at all", none, none, "lookup x.example: no such host"},
      {"name error", nxdomain, nxdomain, "lookup x.example: no such host"},
      {"server failure", servfail, none, "lookup x.example: server answered with code 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubUpstream server([&](const Bytes& q, bool) {
      return ServerReply(q, QuestionType(q) == dnsmessage::Type::A ? c.a : c.aaaa);
    });
    RedirectingDial dial(server.Addr());
    Result<Addrs> r = LookUp(dial.Func(), "x.example");
    std::string got = r.ok() ? "[" : r.error().Message();
    if (r.ok()) {
      for (const netip::Addr& a : *r) got += (got.size() > 1 ? " " : "") + a.String();
      got += "]";
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(DNSClientResolverTest, AsksTheSystemsFirstNameServer) {
  // The first two cases check that the first server wins and that IPv6 gets brackets. The last two
  // name no usable server and fall back to 127.0.0.1.
  struct Case {
    std::string conf, want;
  } cases[] = {
      {"search example\nnameserver 10.1.2.3\nnameserver 10.1.2.4\n", "udp 10.1.2.3:53"},
      {"nameserver fd00::53\n", "udp [fd00::53]:53"},
      {"options ndots:1\n", "udp 127.0.0.1:53"},
      {"nameserver not-an-address\n", "udp 127.0.0.1:53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    ResolvConf conf(c.conf);
    std::vector<std::string> asked;
    auto dial = [&](const Context&, std::string_view network,
                    std::string_view address) -> Result<std::shared_ptr<netio::Conn>> {
      asked.push_back(std::string(network) + " " + std::string(address));
      // Nothing needs to answer, since the address is noted before the failure. The failed dial is
      // tried again, so `asked` ends up with two entries and only the first is compared.
      return Error::New("no route");
    };
    // Both families fail in the same way, and the A query's error is the one returned.
    EXPECT_EQ(LookUp(dial, "x.example", conf.path()).error().Message(), "lookup x.example: no route");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), c.want);
  }
}

TEST(DNSClientResolverTest, NumericHostsAndLocalhostNeedNoQuery) {
  auto dial = [](const Context&, std::string_view, std::string_view) -> Result<std::shared_ptr<netio::Conn>> {
    // Marks the test as failed but does not stop it, so an error is still returned to end the
    // lookup.
    ADD_FAILURE() << "dialled";
    return Error::New("dialled");
  };
  const Addrs loopback{netip::MustParseAddr("127.0.0.1"), netip::MustParseAddr("::1")};
  EXPECT_EQ(*LookUp(dial, "192.0.2.9"), Addrs{netip::MustParseAddr("192.0.2.9")});
  EXPECT_EQ(*LookUp(dial, "2001:db8::9"), Addrs{netip::MustParseAddr("2001:db8::9")});
  EXPECT_EQ(*LookUp(dial, "localhost"), loopback);
  // Case and a final dot make no difference to localhost.
  EXPECT_EQ(*LookUp(dial, "LocalHost."), loopback);
  // An empty host is neither numeric nor localhost; it is refused while the query is built, still
  // before any dial.
  EXPECT_EQ(LookUp(dial, "").error().Message(), "lookup : no such host");
}

TEST(DNSClientResolverTest, EndingContextReturnsAtOnce) {
  StubUpstream server([](const Bytes&, bool) { return Bytes{}; });  // never answers
  RedirectingDial dial(server.Addr());
  // Much shorter than the 5 seconds of one attempt, so the context ends while the resolver is
  // blocked in its first read.
  auto [ctx, cancel] = WithTimeout(Background(), 200 * kMillisecond);
  // A steady clock, so a change of the system's time cannot distort the measurement.
  const auto start = std::chrono::steady_clock::now();
  Result<Addrs> r = NewResolver(dial.Func(), "/nonexistent")->LookupNetIP(ctx, "slow.example");
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  // The read fails because the connection was closed under it, yet the caller must see the
  // context's own error.
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded())) << r.error().Message();
  // Far below the resolver's own attempt limit.
  std::printf("lookup gave up %lld ms after the start (context limit 200 ms)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // A read that was not woken would last until its 5-second deadline and fail here. The wide
  // margin leaves room for a slow machine.
  EXPECT_LT(took, kAttemptTimeout);
}

}  // namespace
}  // namespace halvern::dnsclient
