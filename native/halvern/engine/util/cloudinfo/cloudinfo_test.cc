/*
 * Runs CloudInfo against an HTTP server on loopback and compares the addresses, error text, log
 * lines and requests sent. Each test fills a MetadataStub with canned answers, and Ask then builds
 * a CloudInfo pointed at the stub's endpoint, makes one GetPublicIPs call and returns the result
 * as text. The stub answers on its own thread and keeps a list of requests, which the tests read
 * back through a locked copy. A path left out of the table is answered with 404, so an omission is
 * itself part of a test's setup.
 */
#include "util/cloudinfo/cloudinfo.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <thread>

namespace halvern::cloudinfo {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// One canned reply. The default server value is the one the client accepts; another value, or
// none, makes it fail with "unexpected server header".
struct Answer {
  int status = 200;
  std::string body;
  std::string server = "EC2ws";
};

// A metadata service stand-in on 127.0.0.1: one request per connection,
// answered from a table keyed by "METHOD path" (404 when absent).
class MetadataStub {
 public:
  // Port 0 lets the system choose a free port, which endpoint() reads back from the acceptor. The
  // thread starts in the constructor body, when the members Serve uses, including those declared
  // after thread_, have been built.
  explicit MetadataStub(std::map<std::string, Answer> answers)
      : answers_(std::move(answers)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting down the listening socket makes the blocked accept return an error, which ends Serve.
  // The join has to finish before the members are destroyed, since the thread uses them until
  // then.
  ~MetadataStub() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Returns a copy taken under the lock, because the serving thread may still be appending.
  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  // Handles connections one after another until accept fails. A connection whose request can't be
  // read is dropped without being recorded or answered.
  void Serve() {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      if (ec) continue;
      const std::string key = std::string(req.method_string()) + " " + std::string(req.target());
      {
        // The request is recorded before the reply is written, so a client that has its answer can
        // count on finding the request in the list.
        std::lock_guard l(mu_);
        std::string token(req["X-Aws-Ec2-Metadata-Token"]);
        std::string ttl(req["X-Aws-Ec2-Metadata-Token-Ttl-Seconds"]);
        // Absent headers read as empty text and leave no suffix: a token request becomes "PUT
        // /latest/api/token ttl=10", a later one "GET <path> token=tok".
        requests_.push_back(key + (token.empty() ? "" : " token=" + token) + (ttl.empty() ? "" : " ttl=" + ttl));
      }
      auto it = answers_.find(key);
      // The built-in 404 keeps the default server value, so the client sees a missing item and not
      // a wrong server.
      const Answer a = it == answers_.end() ? Answer{404, "not found"} : it->second;
      http::response<http::string_body> res(static_cast<http::status>(a.status), 11);
      if (!a.server.empty()) res.set(http::field::server, a.server);
      res.body() = a.body;
      res.prepare_payload();
      http::write(s, res, ec);
      s.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  // Never changes after construction, so the serving thread reads it without the lock; mu_ guards
  // only requests_.
  const std::map<std::string, Answer> answers_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

const std::string kMACs = "/latest/meta-data/network/interfaces/macs/";

struct Outcome {
  std::string addrs;
  std::string err;
  std::vector<std::string> log;
};

// Makes a new CloudInfo for each call, so no state carries over between calls. A failed result is
// shown as the empty list "[]", and a successful one has "" as its error text.
Outcome Ask(MetadataStub& stub, std::string cloud = "aws") {
  Outcome o;
  CloudInfo ci(logger::FromLines([&o](std::string_view l) { o.log.emplace_back(l); }), cloud, stub.endpoint());
  Result<std::vector<netip::Addr>> r = ci.GetPublicIPs(Background());
  o.addrs = Sprintf("%v", r.value_or({}));
  o.err = r.error().Message();
  return o;
}

// The list entries end in "/" and the client adds "/public-ipv4s" to them unchanged, hence the
// double slash in the keys. The second interface's missing IPv4 item gives 404, which counts as no
// addresses and not as an error.
TEST(CloudinfoTest, AddressesOfEveryInterfaceSorted) {
  MetadataStub stub({
      {"PUT /latest/api/token", {200, "tok"}},
      {"GET " + kMACs, {200, "0a:01/\n0a:02/\n"}},
      {"GET " + kMACs + "0a:01//public-ipv4s", {200, "198.51.100.7\n"}},
      {"GET " + kMACs + "0a:01//ipv6s", {200, "2001:db8::1\n2001:db8::2"}},
      // No public IPv4 on the second interface: its IPv6 addresses still count.
      {"GET " + kMACs + "0a:02//ipv6s", {200, "2001:db8::3"}},
  });
  Outcome o = Ask(stub);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.addrs, "[198.51.100.7 2001:db8::1 2001:db8::2 2001:db8::3]");
  EXPECT_EQ(o.log, (std::vector<std::string>{
                       "[v1] cloudinfo.GetPublicIPs: AWS: [198.51.100.7 2001:db8::1 2001:db8::2 2001:db8::3], <nil>"}));
  const std::vector<std::string> reqs = stub.Requests();
  // Stops the test before the indexing below could run past the end. Only the first two requests
  // have their order checked.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], "PUT /latest/api/token ttl=10");
  EXPECT_EQ(reqs[1], "GET " + kMACs + " token=tok");
}

// One usable address is enough for success: the 500 from "a" appears neither in the error nor in
// the addresses.
TEST(CloudinfoTest, OneFailingInterfaceOfTwo) {
  MetadataStub stub({
      {"PUT /latest/api/token", {200, "tok"}},
      {"GET " + kMACs, {200, "a\nb"}},
      {"GET " + kMACs + "a/public-ipv4s", {500, "oops"}},
      {"GET " + kMACs + "b/public-ipv4s", {200, "203.0.113.9"}},
  });
  Outcome o = Ask(stub);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.addrs, "[203.0.113.9]");
}

// Covers each stage at which the exchange can fail: the server check, the token, the interface
// list and the addresses. When no interface yields an address, the separate errors are joined by
// newlines, "a" before "b".
TEST(CloudinfoTest, Failures) {
  struct Case {
    std::string name;
    std::map<std::string, Answer> answers;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"wrong server", {{"PUT /latest/api/token", {200, "tok", "nginx"}}}, R"(unexpected server header: "nginx")"},
      {"no server", {{"PUT /latest/api/token", {200, "tok", ""}}}, R"(unexpected server header: "")"},
      {"token refused", {{"PUT /latest/api/token", {403, "Forbidden"}}}, "token request: unexpected status code: 403"},
      {"MAC list fails",
       {{"PUT /latest/api/token", {200, "tok"}}, {"GET " + kMACs, {500, ""}}},
       "getting interface MAC addresses: unexpected status code: 500"},
      {"every interface fails",
       {{"PUT /latest/api/token", {200, "tok"}},
        {"GET " + kMACs, {200, "a\nb"}},
        {"GET " + kMACs + "a/public-ipv4s", {500, ""}},
        {"GET " + kMACs + "b/public-ipv4s", {200, "not-an-ip"}}},
       "getting IP addresses: getting IPv4 addresses for \"a\": unexpected status code: 500\n"
       "parsing IP address \"not-an-ip\": ParseAddr(\"not-an-ip\"): unable to parse IP"},
  };
  for (const Case& c : cases) {
    MetadataStub stub(c.answers);
    Outcome o = Ask(stub);
    EXPECT_EQ(o.err, c.err) << c.name;
    EXPECT_EQ(o.addrs, "[]") << c.name;
    // An assertion, not an expectation, because the next line reads o.log[0].
    ASSERT_EQ(o.log.size(), 1u) << c.name;
    EXPECT_EQ(o.log[0], "[v1] cloudinfo.GetPublicIPs: AWS: [], " + c.err) << c.name;
  }
}

// The two requests are the token PUT and the list GET; treating the blank body as one empty entry
// would add address requests after them.
TEST(CloudinfoTest, EmptyMACListAsksNothingMore) {
  MetadataStub stub({{"PUT /latest/api/token", {200, "tok"}}, {"GET " + kMACs, {200, "  \n"}}});
  Outcome o = Ask(stub);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.addrs, "[]");
  EXPECT_EQ(stub.Requests().size(), 2u) << "an empty body is an empty list, not one empty entry";
}

// The stub is shared by the three clouds and checked at the end, so even a lone token request from
// one of them would show.
TEST(CloudinfoTest, OtherCloudsSendNothing) {
  MetadataStub stub({{"PUT /latest/api/token", {200, "tok"}}});
  for (std::string cloud : {"", "gcp", "azure"}) {
    Outcome o = Ask(stub, cloud);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.addrs, "[]");
    EXPECT_TRUE(o.log.empty());
  }
  EXPECT_TRUE(stub.Requests().empty());
}

}  // namespace
}  // namespace halvern::cloudinfo
