/*
 * Exercises Conn and the record codec over an in-memory pipe after a real handshake. The server
 * end is a full Conn, while the client end stays a bare codec beside its raw pipe end, so tests
 * can seal, damage, split or reorder what the server receives. The pipe ends record their reads
 * and writes, which lets tests check record sizes and buffering as well as content. The last tests
 * drive a decoder alone and then a reader, a writer and Close together.
 */
#include "control/controlbase/conn.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "control/controlbase/controlbase_test_util.h"
#include "runtime/task.h"

namespace halvern::controlbase {
namespace {

std::span<const uint8_t> ConnBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Seals `plaintext` with the client's encoder and returns the record.
std::string ClientRecord(PipeEnds& e, const std::string& plaintext) {
  // Each call advances the client's send counter, so records must be injected in the order they
  // were sealed, or the server fails to open them.
  uint8_t rec[kMaxMessageSize];
  auto n = e.client->codec.encoder.Seal(ConnBytes(plaintext), rec);
  HV_CHECK(n.ok(), "seal failed");
  return std::string(reinterpret_cast<char*>(rec), *n);
}

// Folds a failure into the returned string as "error: ...", so one comparison covers both
// outcomes.
std::string ReadString(netio::Conn& c, size_t max) {
  std::string s(max, '\0');
  auto n = c.Read(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  if (!n.ok()) return "error: " + n.error().Message();
  s.resize(*n);
  return s;
}

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(e_.client.ok()) << e_.client.error().Message(); }
  void Inject(const std::string& bytes) { ASSERT_TRUE(e_.client_raw->Write(bytes).ok()); }

  PipeEnds e_ = HandshakeOverPipe();
};

// Writes are cut at 4077 plaintext bytes, one underlying write per record.
TEST_F(ConnTest, RecordSizes) {
  struct Case {
    size_t plaintext;
    std::vector<size_t> writes;
  };
  // Each record adds 19 bytes, 3 of header and 16 of tag: 4078 splits into 4077 and 1, giving 4096
  // and 20.
  for (const Case& c : std::vector<Case>{{1, {20}}, {4077, {4096}}, {4078, {4096, 20}}, {10000, {4096, 4096, 1865}}}) {
    SCOPED_TRACE(c.plaintext);
    // The list of writes covers the pipe's whole life, so only those past this point belong to the
    // case.
    const size_t before = e_.server_raw->writes().size();
    const std::string data(c.plaintext, 'x');
    auto n = e_.server->Write(data);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(*n, c.plaintext);
    std::vector<size_t> w = e_.server_raw->writes();
    EXPECT_EQ(std::vector<size_t>(w.begin() + before, w.end()), c.writes);
    // Drain and check what the client's codec makes of it.
    std::string got;
    // The same decoder serves all cases and must open every record, or its counter would fall
    // behind the server's.
    RecordDecoder& dec = e_.client->codec.decoder;
    while (got.size() < c.plaintext) {
      std::span<const uint8_t> pt;
      auto r = dec.Next(&pt);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      if (*r) {
        got.append(pt.begin(), pt.end());
        continue;
      }
      auto m = e_.client_raw->Read(dec.ReadSpace());
      ASSERT_TRUE(m.ok());
      dec.Commit(*m);
    }
    EXPECT_EQ(got, data);
  }
  const size_t writes = e_.server_raw->writes().size();
  EXPECT_TRUE(e_.server->Write(std::string_view("")).ok());
  EXPECT_EQ(e_.server_raw->writes().size(), writes) << "an empty write sends nothing";
}

TEST_F(ConnTest, OversizedRecordEndsReadingForGood) {
  // 0x0ffe is 4094, and with the 3 header bytes that makes 4097, one over the limit. Only 100 body
  // bytes follow, so the refusal rests on the header.
  Inject(std::string("\x04\x0f\xfe", 3) + std::string(100, 'z'));  // L = 4094
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(ReadString(*e_.server, 64), "error: requested read of 4097 bytes exceeds max allowed Noise frame size");
  }
  // Read fetches a record before looking at the size of buf, so even an empty span brings out the
  // stored error.
  auto err = e_.server->Read(std::span<uint8_t>()).error();
  ASSERT_NE(As<errReadTooBig>(err), nullptr);
  EXPECT_EQ(As<errReadTooBig>(err)->requested, 4097u);
}

TEST_F(ConnTest, LargestRecordIsAccepted) {
  // 4077 + 16 + 3 is exactly 4096, the largest size Next accepts.
  Inject(ClientRecord(e_, std::string(4077, 'm')));
  EXPECT_EQ(ReadString(*e_.server, 5000), std::string(4077, 'm'));
}

TEST_F(ConnTest, OtherTypeIsSkipped) {
  // "after" is sealed with the client's first nonce, so it opens only if the skipped record left
  // the server's receive counter alone.
  Inject(std::string("\x05\x00\x10", 3) + std::string(16, 'q') + ClientRecord(e_, "after"));
  EXPECT_EQ(ReadString(*e_.server, 64), "error: received message with unexpected type 5, want 4");
  EXPECT_EQ(ReadString(*e_.server, 64), "after");
}

TEST_F(ConnTest, EmptyRecordIsConsumed) {
  const std::string empty = ClientRecord(e_, "");
  Inject(empty + ClientRecord(e_, "next"));
  // An empty record must not surface as a read of zero bytes, which a caller could take for the
  // end of the stream.
  EXPECT_EQ(ReadString(*e_.server, 64), "next");
}

TEST_F(ConnTest, AuthenticationFailureClosesReceiving) {
  std::string rec = ClientRecord(e_, "payload");
  // Flips one bit in the last byte of the tag.
  rec.back() ^= 1;
  // This record is intact, and its nonce would match after the failure, so the second read's error
  // comes from the decoder being closed.
  rec += ClientRecord(e_, "later");
  Inject(rec);
  EXPECT_EQ(ReadString(*e_.server, 64), "error: chacha20poly1305: message authentication failed");
  EXPECT_EQ(ReadString(*e_.server, 64), "error: use of closed network connection");
  // Sending is a direction of its own.
  EXPECT_TRUE(e_.server->Write(std::string_view("still")).ok());
}

TEST_F(ConnTest, RecordShorterThanATagFailsAuthentication) {
  // A length of 5 cannot hold the 16-byte tag; Open refuses it before subtracting the tag size,
  // which would wrap around.
  Inject(std::string("\x04\x00\x05", 3) + "abcde");
  EXPECT_EQ(ReadString(*e_.server, 64), "error: chacha20poly1305: message authentication failed");
}

TEST_F(ConnTest, CounterExhaustion) {
  // 2^64 - 2 is the last usable counter: one write succeeds and moves it to the maximum, which
  // StartRecord refuses.
  e_.server->SetSendCounterForTest(std::numeric_limits<uint64_t>::max() - 1);
  const size_t writes = e_.server_raw->writes().size();
  EXPECT_TRUE(e_.server->Write(std::string_view("last")).ok());
  // The first failure comes from the cipher and drops the encoder; the second is the stored error.
  for (int i = 0; i < 2; i++) {
    auto n = e_.server->Write(std::string_view("more"));
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), errCipherExhausted());
  }
  EXPECT_EQ(e_.server_raw->writes().size(), writes + 1);
}

// Feeds bytes to a decoder through its read space.
void FeedDecoder(RecordDecoder& dec, std::string_view bytes) {
  // The first piece is at most 3 bytes, as no buffer is held yet. Nothing calls Next in between,
  // so the input must fit in one 4096-byte buffer.
  while (!bytes.empty()) {
    std::span<uint8_t> space = dec.ReadSpace();
    const size_t n = std::min(space.size(), bytes.size());
    std::copy_n(bytes.begin(), n, space.begin());
    dec.Commit(n);
    bytes.remove_prefix(n);
  }
}

TEST(RecordDecoderTest, SpentCounter) {
  RecordDecoder dec(RecordCipher::New(std::array<uint8_t, 32>{}, RecordCipher::Direction::kOpen).value());
  dec.cipher().SetCounterForTest(std::numeric_limits<uint64_t>::max());
  FeedDecoder(dec, std::string("\x04\x00\x10", 3) + std::string(16, '\0'));
  std::span<const uint8_t> pt;
  auto r = dec.Next(&pt);
  ASSERT_FALSE(r.ok());
  // The spent counter is reported before the zero tag is examined.
  EXPECT_EQ(r.error(), errCipherExhausted());
}

TEST_F(ConnTest, TwoRecordsFromOneRead) {
  const std::string first = ClientRecord(e_, "first");
  Inject(first + ClientRecord(e_, "second"));
  EXPECT_EQ(ReadString(*e_.server, 64), "first");
  const int reads = e_.server_raw->reads();
  EXPECT_EQ(ReadString(*e_.server, 64), "second");
  // An unchanged read count shows that the second record was already in the decoder's buffer.
  EXPECT_EQ(e_.server_raw->reads(), reads);
}

TEST_F(ConnTest, SmallReaderNeedsNoFurtherReads) {
  std::string data;
  for (int i = 0; i < 100; i++) data += char('a' + i % 26);
  Inject(ClientRecord(e_, data));
  std::string got = ReadString(*e_.server, 10);
  const int reads = e_.server_raw->reads();
  // Nine more reads of 10 bytes finish the 100-byte record from the plaintext left by the first.
  for (int i = 0; i < 9; i++) got += ReadString(*e_.server, 10);
  EXPECT_EQ(got, data);
  EXPECT_EQ(e_.server_raw->reads(), reads);
}

TEST_F(ConnTest, RecordSplitAcrossManyWrites) {
  const std::string rec = ClientRecord(e_, std::string(3000, 's'));
  Task t = Go("dribble", [&] {
    // The record has 3019 bytes, so it arrives in 432 writes, the last of 2 bytes.
    for (size_t i = 0; i < rec.size(); i += 7) (void)e_.client_raw->Write(rec.substr(i, 7));
  });
  EXPECT_EQ(ReadString(*e_.server, 4000), std::string(3000, 's'));
}

TEST_F(ConnTest, UnderlyingErrorsKeepBufferedBytes) {
  const std::string rec = ClientRecord(e_, "patience");
  // The whole record is 27 bytes: 3 of header, 8 of text and 16 of tag. The first 10 must survive
  // the timeout for the rest to complete it.
  Inject(rec.substr(0, 10));
  ASSERT_FALSE(e_.server->SetReadDeadline(Time::Now().Add(-kSecond)));
  EXPECT_EQ(ReadString(*e_.server, 64), "error: i/o timeout");
  ASSERT_FALSE(e_.server->SetReadDeadline(Time()));
  Inject(rec.substr(10));
  EXPECT_EQ(ReadString(*e_.server, 64), "patience");
}

TEST_F(ConnTest, AfterClose) {
  Inject(ClientRecord(e_, "unread"));
  EXPECT_FALSE(e_.server->Close());
  // The record waiting in the pipe is not delivered, because Close dropped the decoder.
  EXPECT_EQ(ReadString(*e_.server, 64), "error: use of closed network connection");
  auto n = e_.server->Write(std::string_view("x"));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), netio::ErrClosed());
}

TEST_F(ConnTest, FailedWriteIsSticky) {
  e_.client_raw->Close();
  auto n = e_.server->Write(std::string_view("into the void"));
  ASSERT_FALSE(n.ok());
  auto again = e_.server->Write(std::string_view("again"));
  ASSERT_FALSE(again.ok());
  const auto* pw = As<errPartialWrite>(again.error());
  ASSERT_NE(pw, nullptr) << again.error().Message();
  // The first call returns the pipe's own error; later calls return it wrapped.
  EXPECT_EQ(pw->err, n.error());
  EXPECT_TRUE(again.error().Message().starts_with("cipher state desynchronized due to partial write ("));
}

TEST(RecordDecoderTest, IdleDecoderHoldsNoBuffer) {
  PipeEnds e = HandshakeOverPipe();
  ASSERT_TRUE(e.client.ok());
  ASSERT_TRUE(e.server->Write(std::string_view("one")).ok());
  RecordDecoder& dec = e.client->codec.decoder;
  std::span<const uint8_t> pt;
  EXPECT_FALSE(*dec.Next(&pt));
  EXPECT_FALSE(dec.HoldsBuffer());
  EXPECT_EQ(dec.ReadSpace().size(), kHeaderSize);
  auto n = e.client_raw->Read(dec.ReadSpace());
  ASSERT_TRUE(n.ok());
  dec.Commit(*n);
  EXPECT_TRUE(dec.HoldsBuffer());
  while (!*dec.Next(&pt)) {
    n = e.client_raw->Read(dec.ReadSpace());
    ASSERT_TRUE(n.ok());
    dec.Commit(*n);
  }
  // Copied out before the next call of Next, which ends the validity of pt.
  EXPECT_EQ(std::string(pt.begin(), pt.end()), "one");
  // Finds nothing left to process and so gives the buffer back to the pool.
  EXPECT_FALSE(*dec.Next(&pt));
  EXPECT_FALSE(dec.HoldsBuffer());
}

// A reader and a writer blocked on the underlying connection, and Close from
// a third task: both end, with no lock held across the close.
TEST(ConnConcurrencyTest, ReaderWriterAndClose) {
  PipeEnds e = HandshakeOverPipe(/*capacity=*/0);
  ASSERT_TRUE(e.client.ok());
  // Starts as a success, so the final check fails unless the reader really stored an error.
  Result<size_t> read_result = size_t{0};
  Error write_err;
  Task reader = Go("reader", [&] {
    uint8_t buf[64];
    read_result = e.server->Read(buf);
  });
  Task writer = Go("writer", [&] {
    const std::string chunk(10000, 'w');
    for (;;) {
      Result<size_t> n = e.server->Write(chunk);
      if (!n.ok()) {
        write_err = n.error();
        return;
      }
    }
  });
  // Let the writer block on the synchronous pipe that nobody reads.
  while (e.server_raw->writes().empty()) std::this_thread::yield();
  EXPECT_FALSE(e.server->Close());
  // Both joins must come before the checks, since the tasks write these results without a lock.
  reader.Join();
  writer.Join();
  EXPECT_FALSE(read_result.ok());
  EXPECT_TRUE(write_err);
}

}  // namespace
}  // namespace halvern::controlbase
