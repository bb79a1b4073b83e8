/*
 * Drives AcceptUpgrade over an in-memory pipe, once for heads that must be refused and once for a
 * whole upgrade. The fixture holds the server's machine key and builds a good head around a real
 * initiation from controlbase::ClientDeferred. The refusal test spoils one thing per case and
 * compares both the returned error and the bytes the client sees. The success test then plays the
 * client's half in the same task: read the 101 head, run the continuation, exchange a record. That
 * order matters, as the continuation expects the stream to start right after the head.
 */
#include "control/controlhttp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>
#include <vector>

#include "control/controlbase/handshake.h"
#include "control/controlhttp/constants.h"
#include "control/controlhttp/controlhttp_test_util.h"
#include "net/netio/pipe.h"
#include "runtime/task.h"

namespace halvern::controlhttp {
namespace {

// sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so the last
// char is dropped. For 101 bytes the buffer is 137 long and the text 136, ending in one "=".
std::string Base64Of(std::span<const uint8_t> b) {
  std::string out(sodium_base64_ENCODED_LEN(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// Collects bytes until Read fails, so it returns only once the other end is closed or broken. In
// the refusal test it is AcceptUpgrade closing its end that lets this loop finish.
std::string ReadAllOf(netio::Conn& c) {
  std::string out;
  char buf[512];
  for (;;) {
    auto n = c.Read(std::span(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    if (!n.ok()) return out;
    out.append(buf, *n);
  }
}

class AcceptUpgradeTest : public ::testing::Test {
 protected:
  // A head that passes the checks; a case then changes one part of it, so a refusal can be put
  // down to that part alone.
  httpapi::Request GoodHead(const controlbase::InitiationMessage& init) {
    httpapi::Request r;
    r.method = "POST";
    r.path = std::string(kServePath);
    r.header.Set("Upgrade", std::string(kUpgradeHeaderValue));
    r.header.Set("Connection", "upgrade");
    r.header.Set(kHandshakeHeaderName, Base64Of(init));
    return r;
  }
  key::MachinePrivate server_key_ = key::NewMachine();
};

TEST_F(AcceptUpgradeTest, RefusesBadHeads) {
  auto init = controlbase::ClientDeferred(key::NewMachine(), server_key_.Public(), 148);
  ASSERT_TRUE(init.ok());
  std::string b64 = Base64Of(init->message);
  struct Case {
    std::string name;
    std::function<void(httpapi::Request&)> edit;
    // Expected twice: as the error's message and, with a newline added, as the body of the 400
    // answer.
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"GET", [](auto& r) { r.method = "GET"; }, "method \"GET\" not allowed, want POST"},
      {"no upgrade", [](auto& r) { r.header.Del("Upgrade"); }, "unexpected Upgrade value \"\""},
      {"other upgrade", [](auto& r) { r.header.Set("Upgrade", "websocket"); },
       "unexpected Upgrade value \"websocket\""},
      {"upgrade in other case", [](auto& r) { r.header.Set("Upgrade", "Corvane-Control-Protocol"); },
       "unexpected Upgrade value \"Corvane-Control-Protocol\""},
      {"no handshake", [](auto& r) { r.header.Del(kHandshakeHeaderName); }, "no X-Corvane-Handshake header"},
      {"100 bytes", [&](auto& r) { r.header.Set(kHandshakeHeaderName, Base64Of(std::span(init->message).first(100))); },
       "X-Corvane-Handshake header is not Base64 of 101 bytes"},
      {"102 bytes",
       [&](auto& r) {
         // 100, 101 and 102 bytes all encode to 136 characters and differ only in padding ("==",
         // "=" and none), so the length of the text alone cannot tell them apart; the decoded size
         // must be checked.
         std::vector<uint8_t> m(init->message.begin(), init->message.end());
         m.push_back(0);
         r.header.Set(kHandshakeHeaderName, Base64Of(m));
       },
       "X-Corvane-Handshake header is not Base64 of 101 bytes"},
      {"unpadded", [&](auto& r) { r.header.Set(kHandshakeHeaderName, b64.substr(0, b64.size() - 1)); },
       "X-Corvane-Handshake header is not Base64 of 101 bytes"},
      {"URL alphabet",
       [&](auto& r) {
         // The message differs from run to run and may hold neither "+" nor "/", so the first
         // character is forced to "-" to make sure the text leaves the standard alphabet.
         std::string s = b64;
         for (char& ch : s) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
         s[0] = '-';
         r.header.Set(kHandshakeHeaderName, s);
       },
       "X-Corvane-Handshake header is not Base64 of 101 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpapi::Request head = GoodHead(init->message);
    c.edit(head);
    // One task uses both ends: the answer is written before anything reads it, so the pipe needs
    // room for all of it.
    auto [client, server] = netio::Pipe(1 << 16);
    auto conn = AcceptUpgrade(Background(), server, head, server_key_, "");
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Message(), c.reason);
    const std::string answer = ReadAllOf(*client);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\n" + c.reason + "\n"));
  }
}

TEST_F(AcceptUpgradeTest, UpgradesAndHandsOverBytesReadPastTheHead) {
  const key::MachinePrivate client_key = key::NewMachine();
  auto init = controlbase::ClientDeferred(client_key, server_key_.Public(), 148);
  ASSERT_TRUE(init.ok());
  auto [client, server] = netio::Pipe(1 << 16);
  // A record of another type that the HTTP parser had already read: the
  // Noise stream meets it first.
  const std::string past_head = std::string("\x05\x00\x10", 3) + std::string(16, 'x');
  // The record handed over is type 5 with the length 0x0010, which matches its 16 bytes of "x".
  // The explicit length 3 in its construction keeps the zero byte, which would otherwise end the
  // literal.
  auto conn = AcceptUpgrade(Background(), server, GoodHead(init->message), server_key_, past_head);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ((*conn)->Peer(), client_key.Public());

  // The answer's head, byte by byte so nothing of the stream is taken.
  std::string answer;
  while (!answer.ends_with("\r\n\r\n")) {
    uint8_t b;
    ASSERT_TRUE(client->Read(std::span(&b, 1)).ok());
    answer.push_back(char(b));
  }
  EXPECT_EQ(answer,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: corvane-control-protocol\r\nConnection: upgrade\r\n\r\n");
  // The server's half has already finished, and its handshake reply waits in the pipe behind the
  // 101 head.
  auto c = init->continuation(Background(), client);
  ASSERT_TRUE(c.ok()) << c.error().Message();

  uint8_t buf[64];
  // The foreign record surfaces on the first Read after the handshake, which shows the bytes read
  // past the head come before anything from the pipe.
  auto first = (*conn)->Read(buf);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "received message with unexpected type 5, want 4");
  // The refused record is consumed whole and does not end the connection: the next Read returns
  // the client's data.
  ASSERT_TRUE((*c)->Write(std::string_view("hello")).ok());
  auto n = (*conn)->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello");
}

}  // namespace
}  // namespace halvern::controlhttp
