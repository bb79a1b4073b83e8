/*
 * Drives both halves of the handshake over in-memory pipes and checks the bytes, keys and error
 * texts each side ends up with. Apart from the test where both ends agree, which runs the server
 * in a task through the shared helper, the tests stay on one thread: an initiation goes to Server
 * directly as bytes, and an answer sits in the pipe before the continuation reads it. The death
 * tests cover misuse that stops the program, while bad input from a peer must come back as an
 * error.
 */
#include "control/controlbase/handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/controlbase/controlbase_test_util.h"
#include "net/netio/pipe.h"
#include "platform/wireguard/crypto.h"
#include "runtime/task.h"

namespace halvern::controlbase {
namespace {

std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(PrologueTest, VersionInDecimal) {
  struct Case {
    uint16_t version;
    size_t size;
    std::string suffix;
  };
  // The fixed text is 26 bytes, so the sizes are 26 + 3, 26 + 1 and 26 + 5. 65535 is the largest
  // uint16_t and would come out negative if the version were narrowed to a signed 16-bit value.
  for (const Case& c : std::vector<Case>{{148, 29, "v148"}, {1, 27, "v1"}, {65535, 31, "v65535"}}) {
    const std::string p = protocolVersionPrologue(c.version);
    EXPECT_EQ(p.size(), c.size) << p;
    EXPECT_TRUE(p.ends_with(c.suffix)) << p;
    EXPECT_TRUE(p.starts_with("Corvane Control Protocol v")) << p;
  }
}

TEST(ClientDeferredTest, InitiationHeader) {
  Result<ClientInitiation> init = ClientDeferred(key::NewMachine(), key::NewMachine().Public(), 148);
  ASSERT_TRUE(init.ok()) << init.error().Message();
  EXPECT_EQ(init->message.size(), 101u);
  // Version 148 is 0x0094, then type 1, then the length 0x0060 = 96, which counts what follows
  // this 5-byte header: 101 - 5.
  EXPECT_EQ(std::vector<uint8_t>(init->message.begin(), init->message.begin() + 5),
            (std::vector<uint8_t>{0x00, 0x94, 0x01, 0x00, 0x60}));
}

TEST(ClientDeferredTest, FixedEphemeralGivesFixedInitiation) {
  const key::MachinePrivate client = MachineKeyFromHex(std::string(62, '1') + "40");
  const key::MachinePublic server = MachineKeyFromHex(std::string(62, '2') + "40").Public();
  wireguard::Key eph{};
  eph.fill(0x30);
  eph[0] = 0x30 & 248;
  auto a = ClientDeferred(client, server, 7, [&] { return eph; });
  auto b = ClientDeferred(client, server, 7, [&] { return eph; });
  // No source is given, so this one draws a random ephemeral key. Client key, server key and
  // version match those of a, which leaves the ephemeral key as the one reason for the messages to
  // differ.
  auto c = ClientDeferred(client, server, 7);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->message, b->message);
  EXPECT_NE(a->message, c->message);
}

TEST(HandshakeTest, BothEndsAgree) {
  PipeEnds e = HandshakeOverPipe();
  ASSERT_TRUE(e.client.ok()) << e.client.error().Message();
  // The server was never told the client's key: it learns it by opening the sealed part of the
  // initiation.
  EXPECT_EQ(e.server->Peer(), e.client_key.Public());
  EXPECT_EQ(e.client->peer, e.server_key.Public());
  // Equal hashes show that both ends mixed the same handshake bytes in the same order.
  EXPECT_EQ(e.server->HandshakeHash(), e.client->handshake_hash);
  EXPECT_EQ(e.server->ProtocolVersion(), 148);
  EXPECT_EQ(e.client->version, 148);

  // A record from the client's codec reaches the server's Conn, and back.
  uint8_t rec[kMaxMessageSize];
  // Seal lays down a whole record, so n is 21 for these two bytes of plaintext: 3 of header, 2 of
  // ciphertext and 16 of tag.
  auto n = e.client->codec.encoder.Seal(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hi"), 2), rec);
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE(e.client_raw->Write(std::span<const uint8_t>(rec, *n)).ok());
  uint8_t buf[16];
  auto got = e.server->Read(buf);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Str(std::span(buf, *got)), "hi");

  ASSERT_TRUE(e.server->Write(std::string_view("back")).ok());
  RecordDecoder& dec = e.client->codec.decoder;
  std::span<const uint8_t> pt;
  // Next gives false while the decoder holds no complete record. The loop then reads into the
  // decoder's own space and reports the count with Commit before it asks again.
  for (;;) {
    auto r = dec.Next(&pt);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    if (*r) break;
    auto m = e.client_raw->Read(dec.ReadSpace());
    ASSERT_TRUE(m.ok());
    dec.Commit(*m);
  }
  EXPECT_EQ(Str(pt), "back");
}

// What the client makes of server answers, each written raw on the stream.
TEST(ClientContinuationTest, ServerAnswers) {
  struct Case {
    std::string name;
    std::vector<uint8_t> answer;
    std::string want_error;
  };
  // Each answer starts with the type and a big-endian length. 48 is the correct length of a
  // response, so the last two cases can fail on their type alone.
  const std::vector<Case> cases = {
      // Only the header is sent: the length must be refused without reading on.
      {"short length", {2, 0, 47}, "wrong length 47 received for handshake response"},
      {"refusal", {3, 0, 2, 'a', 'b'}, "server error: \"ab\""},
      {"refusal with escapes", {3, 0, 2, 'a', '\n'}, "server error: \"a\\n\""},
      {"other type", {5, 0, 48}, "unexpected response message type 5"},
      {"record type", {4, 0, 48}, "unexpected response message type 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = netio::Pipe(1 << 16);
    auto init = ClientDeferred(key::NewMachine(), key::NewMachine().Public(), 148);
    ASSERT_TRUE(init.ok());
    ASSERT_TRUE(server->Write(std::span<const uint8_t>(c.answer)).ok());
    // The server end stays open and the context has no deadline, so a client that read past the
    // bytes given here would hang instead of returning the wrong error.
    auto conn = init->continuation(Background(), client);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Message(), c.want_error);
  }
}

TEST(ClientContinuationTest, EndedStreamAndPastDeadline) {
  {
    auto [client, server] = netio::Pipe(1 << 16);
    auto init = ClientDeferred(key::NewMachine(), key::NewMachine().Public(), 148);
    ASSERT_TRUE(init.ok());
    // The header announces 0x30 = 48 bytes but only 5 follow. The explicit size of 8 is needed
    // because a plain C string would end at the zero byte.
    ASSERT_TRUE(server->Write(std::string_view("\x02\x00\x30short", 8)).ok());
    // Closing cuts the stream in the middle of the body, which must be reported as an unexpected
    // EOF and not as a normal end.
    server->Close();
    auto conn = init->continuation(Background(), client);
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(Is(conn.error(), netio::ErrUnexpectedEOF())) << conn.error().Message();
  }
  {
    // The context's deadline bounds the wait for an answer that never comes.
    auto [client, server] = netio::Pipe(1 << 16);
    auto init = ClientDeferred(key::NewMachine(), key::NewMachine().Public(), 148);
    ASSERT_TRUE(init.ok());
    // The deadline is already a second in the past, so the test need not wait for it to expire.
    auto [ctx, cancel] = WithDeadline(Background(), Time::Now().Add(-kSecond));
    auto conn = init->continuation(ctx, client);
    // Called only after the exchange, so the error above comes from the deadline and not from the
    // cancellation.
    cancel();
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Message(), "reading response header: i/o timeout");
  }
}

// A response made by a server with another static key than the one the
// client expects fails at the payload tag.
TEST(ClientContinuationTest, ResponseOfAnotherServerKey) {
  const key::MachinePrivate client_key = key::NewMachine();
  const key::MachinePrivate real_server = key::NewMachine();
  const key::MachinePrivate expected_server = key::NewMachine();
  auto [c, s] = netio::Pipe(1 << 16);
  // The real server answers an initiation made for it; the continuation that
  // reads the answer expected the other key.
  auto for_real = ClientDeferred(client_key, real_server.Public(), 148);
  // Each call draws its own ephemeral key, so the two handshake states share little more than the
  // client key. The Diffie-Hellman steps still work with any ordinary public key, which is why the
  // mismatch first shows at the 16-byte tag.
  auto expecting_other = ClientDeferred(client_key, expected_server.Public(), 148);
  ASSERT_TRUE(for_real.ok() && expecting_other.ok());
  auto served = Server(Background(), s, real_server, for_real->message);
  ASSERT_TRUE(served.ok()) << served.error().Message();
  auto conn = expecting_other->continuation(Background(), c);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(), "decrypting payload: chacha20poly1305: message authentication failed");
}

TEST(ClientContinuationDeathTest, SecondUseAborts) {
  auto [c, s] = netio::Pipe(1 << 16);
  auto init = ClientDeferred(key::NewMachine(), key::NewMachine().Public(), 148);
  ASSERT_TRUE(init.ok());
  ASSERT_TRUE(s->Write(std::string_view("\x03\x00\x01x", 4)).ok());
  // A refusal with the text "x" makes the first call fail, yet the continuation is used up: an
  // attempt counts whatever its result.
  ASSERT_FALSE(init->continuation(Background(), c).ok());
  EXPECT_DEATH((void)init->continuation(Background(), c), "attempted to use symmetricState after Split was called");
}

TEST(SymmetricStateDeathTest, MisuseAborts) {
  symmetricState s;
  s.Initialize();
  // Two unrelated keys are enough, because nobody has to derive the same cipher on another side.
  auto cipher = s.MixDH(wireguard::NewPrivateKey(), wireguard::PublicKeyOf(wireguard::NewPrivateKey()));
  ASSERT_TRUE(cipher.ok());
  // An empty plaintext seals to the 16 tag bytes alone, so a 20-byte output is 4 too long.
  uint8_t wrong[20];
  EXPECT_DEATH(s.EncryptAndHash(*cipher, wrong, {}), "ciphertext is wrong size for given plaintext");
  uint8_t tag[16];
  // EXPECT_DEATH ran its statement in a child process, so in this process the cipher is still
  // unused and this call succeeds. The next one is then the second use.
  s.EncryptAndHash(*cipher, tag, {});
  EXPECT_DEATH(s.EncryptAndHash(*cipher, tag, {}), "Attempted reuse of singleUseAEAD");
}

TEST(SymmetricStateTest, LowOrderKeyIsAnError) {
  symmetricState s;
  s.Initialize();
  wireguard::Key zero{};
  // A public key arrives from the peer, so a bad one has to be an error the caller can handle, not
  // an abort like the misuse above.
  auto cipher = s.MixDH(wireguard::NewPrivateKey(), zero);
  ASSERT_FALSE(cipher.ok());
  EXPECT_TRUE(cipher.error().Message().starts_with("computing X25519: ")) << cipher.error().Message();
}

// Every refused initiation gets its type-3 text, and the connection ends.
TEST(ServerTest, RefusesBadInitiations) {
  auto good = ClientDeferred(key::NewMachine(), key::NewMachine().Public(), 148);
  ASSERT_TRUE(good.ok());
  const key::MachinePrivate server_key = key::NewMachine();
  auto valid_for_server = ClientDeferred(key::NewMachine(), server_key.Public(), 148);
  ASSERT_TRUE(valid_for_server.ok());
  // Each call edits a fresh copy of an initiation that server_key would accept, so the edit is the
  // one cause of the refusal.
  auto with = [&](std::function<void(std::vector<uint8_t>&)> edit) {
    std::vector<uint8_t> m(valid_for_server->message.begin(), valid_for_server->message.end());
    edit(m);
    return m;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> initiation;
    std::string want_text;
  };
  // Byte 40 lies in the sealed machine key (37 to 84) and byte 100 is the last of the payload tag
  // (85 to 100). Version 147 is above the minimum and fails only because the client mixed in the
  // prologue for 148. The truncated and extended messages keep 96 in their length field, so the
  // real size must be checked too.
  const std::vector<Case> cases = {
      {"version 0", with([](auto& m) { m[0] = m[1] = 0; }), "unsupported protocol version"},
      {"too short for a header", {0, 148, 1}, "invalid handshake"},
      {"wrong type", with([](auto& m) { m[2] = 2; }), "invalid handshake"},
      {"wrong length field", with([](auto& m) { m[4] = 95; }), "invalid handshake"},
      {"truncated", with([](auto& m) { m.pop_back(); }), "invalid handshake"},
      {"trailing byte", with([](auto& m) { m.push_back(0); }), "invalid handshake"},
      {"machine key tampered", with([](auto& m) { m[40] ^= 1; }), "invalid handshake"},
      {"payload tag tampered", with([](auto& m) { m[100] ^= 1; }), "invalid handshake"},
      {"prologue of another version", with([](auto& m) { m[1] = 147; }), "invalid handshake"},
      {"made for another server", std::vector<uint8_t>(good->message.begin(), good->message.end()),
       "invalid handshake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = netio::Pipe(1 << 16);
    auto conn = Server(Background(), server, server_key, c.initiation);
    ASSERT_FALSE(conn.ok());
    // Only the start is compared, because the returned error goes on to name the cause. The text
    // on the wire is checked in full below.
    EXPECT_TRUE(conn.error().Message().starts_with(c.want_text)) << conn.error().Message();
    std::string got(3 + c.want_text.size(), '\0');
    ASSERT_FALSE(netio::ReadFull(*client, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    // The texts are 28 and 17 bytes long, so the high byte of the length is 0 and the low byte
    // holds all of it.
    EXPECT_EQ(got.substr(0, 3), std::string("\x03\x00", 2) + char(c.want_text.size()));
    EXPECT_EQ(got.substr(3), c.want_text);
    uint8_t more[1];
    // EOF right after the text shows that nothing else was sent and that Server closed its end.
    EXPECT_TRUE(Is(client->Read(more).error(), netio::ErrEOF()));
  }
}

TEST(ServerTest, HigherMinimumVersion) {
  const key::MachinePrivate server_key = key::NewMachine();
  auto init = ClientDeferred(key::NewMachine(), server_key.Public(), 100);
  ASSERT_TRUE(init.ok());
  auto [client, server] = netio::Pipe(1 << 16);
  // Version 100 would pass the default minimum of 1, and the initiation is otherwise valid, so the
  // refusal comes from the 130 given here.
  auto conn = Server(Background(), server, server_key, init->message, 130);
  ASSERT_FALSE(conn.ok());
  // The refusal was in the pipe before the server closed it, so the client still reads the reason
  // and not just an EOF.
  auto got = init->continuation(Background(), client);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "server error: \"unsupported protocol version\"");
}

}  // namespace
}  // namespace halvern::controlbase
