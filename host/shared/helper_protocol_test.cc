/*
 * Checks the protocol in two layers: requests and replies as JSON text, without a socket, and then
 * whole messages over a real socket pair. The table of operations drives the request round trips,
 * with sample arguments made from each declaration, while the expected order is written out by
 * hand so that a change of the table shows. Bad messages are literal text, since they must differ
 * from what the encoders write.
 */
#include "host/shared/helper_protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace velmora::helper {
namespace {

using nlohmann::json;

// Arguments of every op with values of their declared types.
json SampleArgs(Op op) {
  json args = json::object();
  // n counts the arguments, so texts and int32 values differ within one call: openIngressForward
  // gets qvnetPort -1 and localPort -2. A mix-up between the two then shows.
  int n = 1;
  for (const ArgDecl& a : DeclOf(op).args) {
    switch (a.type) {
      case ArgType::kText:
        args[std::string(a.name)] = "t" + std::to_string(n);
        break;
      case ArgType::kTextList:
        args[std::string(a.name)] = json::array({"100.64.0.0/10", "fd7a:115c:a1e0::/48"});
        break;
      case ArgType::kInt64:
        // 2^40 does not fit an int32, so narrowing on the way would lose the value.
        args[std::string(a.name)] = int64_t{1} << 40;
        break;
      case ArgType::kInt32:
        args[std::string(a.name)] = -n;
        break;
    }
    n++;
  }
  return args;
}

TEST(HelperProtocol, EveryOperationInItsOrderRoundTrips) {
  const std::vector<std::string> order = {
      "ping",          "version",           "startBridge",          "stopBridge",         "getStatus",
      "chownStateDir", "openTun",           "addCorvnetRoutes",     "assignAddress",      "addExitNodeRoutes",
      "removeExitNodeRoutes", "openIngressForward", "closeIngressForward", "cachedIPsJSON", "performUpdate"};
  ASSERT_EQ(Operations().size(), order.size());
  for (size_t i = 0; i < order.size(); i++) {
    const OpDecl& decl = Operations()[i];
    EXPECT_EQ(decl.name, order[i]);
    EXPECT_EQ(static_cast<size_t>(decl.op), i);
    Request r{i + 7, decl.op, SampleArgs(decl.op)};
    auto d = DecodeRequest(EncodeRequest(r));
    ASSERT_TRUE(d.ok()) << decl.name;
    // The streamed part is evaluated only when the expectation fails, and refused holds a value
    // just then.
    EXPECT_FALSE(d->refused) << decl.name << ": " << d->refused->message;
    EXPECT_EQ(d->request.id, r.id);
    EXPECT_EQ(d->request.op, decl.op);
    // The sample holds signed integers, while the parser gives unsigned ones for those above zero;
    // nlohmann compares the two by value.
    EXPECT_EQ(d->request.args, r.args) << decl.name;
  }
  Request tun{1, Op::kAddCorvnetRoutes, SampleArgs(Op::kAddCorvnetRoutes)};
  EXPECT_EQ(tun.TextList("prefixes"), (std::vector<std::string>{"100.64.0.0/10", "fd7a:115c:a1e0::/48"}));
}

TEST(HelperProtocol, WrongArgumentsAreRefusedUnderTheirId) {
  struct Case {
    const char* message;
    int64_t code;
    const char* text;
  };
  // 2147483648 and -2147483649 lie one past either end of int32; the accepted call after the loop
  // uses the ends themselves.
  const Case cases[] = {
      {R"({"id":3,"op":"openIngressForward","args":{"qvnetPort":2147483648,"localPort":1}})", -2,
       "openIngressForward: argument qvnetPort is not an int32"},
      {R"({"id":3,"op":"openIngressForward","args":{"qvnetPort":-2147483649,"localPort":1}})", -2,
       "openIngressForward: argument qvnetPort is not an int32"},
      {R"({"id":3,"op":"openTun","args":{"mtu":"1280"}})", -2, "openTun: argument mtu is not an integer"},
      {R"({"id":3,"op":"openTun","args":{"mtu":1280.5}})", -2, "openTun: argument mtu is not an integer"},
      {R"({"id":3,"op":"openTun","args":{}})", -2, "openTun: missing argument mtu"},
      {R"({"id":3,"op":"openTun","args":{"mtu":1280,"x":1}})", -2, "openTun: unknown argument x"},
      {R"({"id":3,"op":"addCorvnetRoutes","args":{"interfaceName":"t","prefixes":["a",1]}})", -2,
       "addCorvnetRoutes: argument prefixes is not a list of texts"},
      {R"({"id":3,"op":"ping","args":[]})", -2, "ping: arguments are not an object"},
      {R"({"id":3,"op":"reboot","args":{}})", -1, "unknown operation"},
      {R"({"id":3,"args":{}})", -1, "unknown operation"},
  };
  for (const Case& c : cases) {
    auto d = DecodeRequest(c.message);
    ASSERT_TRUE(d.ok()) << c.message;
    ASSERT_TRUE(d->refused) << c.message;
    EXPECT_EQ(d->request.id, 3u);
    EXPECT_EQ(*d->refused, (HelperError{"HelperProtocol", c.code, c.text})) << c.message;
  }
  auto ok = DecodeRequest(R"({"id":3,"op":"openIngressForward","args":{"qvnetPort":2147483647,"localPort":-2147483648}})");
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok->refused);
}

TEST(HelperProtocol, MessagesThatAreNoCallAtAll) {
  // In turn: no text, no JSON, no object, no id, a negative id and an id given as text.
  for (const char* m : {"", "not json", "[1]", R"({"op":"ping"})", R"({"id":-1,"op":"ping"})", R"({"id":"1"})"}) {
    EXPECT_EQ(DecodeRequest(m).error(), ErrMalformedMessage()) << m;
  }
  // A cut-off object, an error without code and message, and a result that is no text.
  for (const char* m : {"{", R"({"id":1,"error":{"domain":"d"}})", R"({"id":1,"result":5})"}) {
    EXPECT_EQ(DecodeReply(m).error(), ErrMalformedMessage()) << m;
  }
}

TEST(HelperProtocol, RepliesRoundTripAndKeepNonUtf8Output) {
  Reply r{9, HelperError{"HelperService", -3, "openTun: not in this build"}, std::nullopt};
  auto back = DecodeReply(EncodeReply(r));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->id, 9u);
  EXPECT_EQ(back->error, r.error);
  EXPECT_FALSE(back->text);

  // The byte 0xFF never occurs in UTF-8 and comes back as U+FFFD, the three bytes EF BF BD; the %s
  // passes through untouched.
  auto text = DecodeReply(EncodeReply(Reply{1, std::nullopt, std::string("a\xff%s")}));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text->text, "a\xEF\xBF\xBD%s");
}

TEST(HelperProtocol, OpenTunReplies) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[1]);
  const HelperError err{"HelperService", -5, "no tun"};
  OpenTunOutcome both = ReadOpenTunReply(Reply{1, err, std::nullopt}, p[0]);
  EXPECT_EQ(both.fd, -1);
  EXPECT_EQ(both.error, err);
  // F_GETFD fails on a closed descriptor, which is how the close inside ReadOpenTunReply is seen.
  EXPECT_EQ(fcntl(p[0], F_GETFD), -1) << "the descriptor that came with an error stays open";

  OpenTunOutcome neither = ReadOpenTunReply(Reply{1, std::nullopt, std::nullopt}, -1);
  EXPECT_EQ(neither.error,
            (HelperError{"HelperService", -2, "helper openTun returned neither a FileHandle nor an error"}));
}

// The tests below send on fds_[0] and receive on fds_[1]. TearDown closes both, so a test that
// closes one must leave another open descriptor in its slot.
class SeqpacketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0); }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fds_[2];
};

TEST_F(SeqpacketPair, ADescriptorCrossesWithCloseOnExec) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_FALSE(SendMessage(fds_[0], "{}", p[1]));
  // The sender's copy is closed before the receive, so the write below goes through the descriptor
  // that crossed.
  close(p[1]);
  auto m = ReceiveMessage(fds_[1]);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->data, "{}");
  ASSERT_GE(m->fd, 0);
  EXPECT_EQ(fcntl(m->fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(write(m->fd, "x", 1), 1);
  char c = 0;
  EXPECT_EQ(read(p[0], &c, 1), 1);
  close(m->fd);
  close(p[0]);
}

TEST_F(SeqpacketPair, SizesAroundTheCap) {
  const std::string whole(kMaxMessageBytes, 'a');
  ASSERT_FALSE(SendMessage(fds_[0], whole));
  auto m = ReceiveMessage(fds_[1]);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->data.size(), kMaxMessageBytes);

  // Refused before sendmsg, so nothing is left in the socket and the next receive meets only the
  // raw message.
  EXPECT_TRUE(SendMessage(fds_[0], whole + "a")) << "we never send more than the cap";
  const std::string over(kMaxMessageBytes + 1, 'a');
  // Plain send goes round the cap in SendMessage. At 65537 bytes the message exactly fills the
  // receive buffer, so it is its size that gets it refused.
  ASSERT_EQ(send(fds_[0], over.data(), over.size(), 0), static_cast<ssize_t>(over.size()));
  EXPECT_FALSE(ReceiveMessage(fds_[1]).ok());

  close(fds_[0]);
  // The close above ended the stream for the peer; this unconnected socket only gives TearDown an
  // open descriptor to close.
  fds_[0] = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  EXPECT_EQ(ReceiveMessage(fds_[1]).error(), ErrPeerClosed());
}

}  // namespace
}  // namespace velmora::helper
