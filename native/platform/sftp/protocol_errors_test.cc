// Broken streams on either side: a scripted server whose answers break the
// protocol, and requests that break it against our server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "net/netio/pipe.h"
#include "platform/sftp/errors.h"
#include "platform/sftp/packet_io.h"
#include "platform/sftp/sftp_test_util.h"

namespace halvern::sftp {
namespace {

using testing::RawSession;
using testing::TempTree;

// Puts a length field of the caller's choice before `rest`, whether it is true or not. The order
// is big-endian, as ReadPacket expects: 300 * 1024 is 0x4B000, sent as 00 04 B0 00.
Bytes Frame(uint32_t length, ByteView rest) {
  Bytes b = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
             static_cast<uint8_t>(length)};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

struct BrokenAnswer {
  const char* name;
  // Given the ids of the waiting requests, what the server sends.
  std::function<Bytes(const std::vector<uint32_t>& ids)> packet;
};

// GoogleTest finds this function by its name and prints the case's name instead of the struct's
// raw bytes.
void PrintTo(const BrokenAnswer& a, std::ostream* os) { *os << a.name; }

class SftpBrokenAnswer : public ::testing::TestWithParam<BrokenAnswer> {};

// After one bad answer the whole stream is in doubt, so every waiting call must fail, not only the
// one answered. The scripted server first takes in all five requests, so that none is still unsent
// when the answer arrives. It then keeps the stream open: a client that noticed only the end of
// the stream would hang here.
TEST_P(SftpBrokenAnswer, FailsEveryWaitingCall) {
  constexpr int kCallers = 5;
  auto [ours, theirs] = netio::Pipe(1 << 20);
  Task server = Go("sftp-scripted", [theirs = theirs, packet = GetParam().packet] {
    Bytes body;
    if (ReadPacket(*theirs, kMaxPacket, &body)) return;
    (void)theirs->Write(PacketWriter(PacketType::kVersion).U32(kProtocolVersion).Finish());
    std::vector<uint32_t> ids;
    for (int i = 0; i < kCallers; i++) {
      if (ReadPacket(*theirs, kMaxPacket, &body)) return;
      // The body starts at the type; the request id comes right after it.
      Decoder d(body);
      d.U8();
      ids.push_back(d.U32());
    }
    (void)theirs->Write(packet(ids));
    // Stay open: the client must not wait for the stream to end.
    while (ReadPacket(*theirs, kMaxPacket, &body).ok()) {
    }
  });
  auto c = Client::Start(ours);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> protocol_errors{0};
  {
    // The count checked below relies on the group waiting for its tasks where this block closes.
    TaskGroup g;
    for (int i = 0; i < kCallers; i++) {
      g.Go("sftp-waiter", [&] {
        if (IsProtocolError((*c)->Stat("x").error())) protocol_errors++;
      });
    }
  }
  std::printf("%s: the waiting calls failed after %.3f s\n", GetParam().name,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_EQ(protocol_errors.load(), kCallers);
  EXPECT_TRUE(IsProtocolError((*c)->Stat("y").error()));  // and every later call
  (void)(*c)->Close();
  (void)theirs->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SftpBrokenAnswer,
    ::testing::Values(
        BrokenAnswer{"unknown id",
                     [](const std::vector<uint32_t>&) {
                       // The case needs a number that none of the client's requests carries.
                       return PacketWriter(PacketType::kStatus, 999999).U32(0).String("").String("").Finish();
                     }},
        BrokenAnswer{"truncated attributes",
                     [](const std::vector<uint32_t>& ids) {
                       // Size announced, four of its eight bytes sent.
                       return PacketWriter(PacketType::kAttrs, ids[0]).U32(kAttrSize).U32(0).Finish();
                     }},
        BrokenAnswer{"length over the limit",
                     [](const std::vector<uint32_t>& ids) {
                       // The first four bytes are the packet's own length field. They are cut off
                       // so that Frame can announce 307200 bytes while only the type and the id
                       // follow.
                       const Bytes head = PacketWriter(PacketType::kData, ids[0]).Finish();
                       return Frame(300 * 1024, ByteView(head).subspan(4));
                     }}),
    [](const auto& info) {
      std::string n = info.param.name;
      // Test names may hold only letters, digits and underscores, so "unknown id" becomes
      // "unknown_id".
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

// The server takes in only the length and five more bytes of the request, yet its refusal must
// still carry the request's id, 42.
TEST(SftpServerInput, OversizedRequestEndsTheSession) {
  TempTree t;
  RawSession raw({t.root(), WritePolicy::ReadOnly()});
  Bytes big = PacketWriter(PacketType::kWrite, 42).String("0").U64(0).String(Bytes(300 * 1024)).Finish();
  EXPECT_FALSE(raw.stream().Write(big).error());
  const Bytes answer = raw.Next();
  Decoder d(answer);
  EXPECT_EQ(static_cast<PacketType>(d.U8()), PacketType::kStatus);
  EXPECT_EQ(d.U32(), 42u);
  EXPECT_EQ(static_cast<StatusCode>(d.U32()), StatusCode::kBadMessage);
  EXPECT_TRUE(raw.Next().empty());  // the server has ended the session
  // The session hands back the length error itself, so a caller can tell this end from other
  // failures.
  EXPECT_TRUE(As<PacketTooLong>(raw.Stop()));
}

TEST(SftpServerInput, MalformedRequestEndsTheSession) {
  TempTree t;
  // Writing is unrestricted, so the refusal of MKDIR below can't come from the write policy.
  RawSession raw({t.root(), WritePolicy::Unrestricted()});
  // An unknown type is only unsupported.
  EXPECT_EQ(raw.Status(PacketWriter(static_cast<PacketType>(77), 1).U32(5)), StatusCode::kOpUnsupported);
  EXPECT_EQ(raw.Status(PacketWriter(PacketType::kExtended, 2).String("nope@example.com")), StatusCode::kOpUnsupported);
  // MKDIR with its attributes cut off must not create the folder.
  EXPECT_EQ(raw.Status(PacketWriter(PacketType::kMkdir, 3).String("d").U32(kAttrPermissions)), StatusCode::kBadMessage);
  EXPECT_TRUE(raw.Next().empty());
  EXPECT_TRUE(raw.Stop());
  EXPECT_FALSE(std::filesystem::exists(t.Path("d")));
}

TEST(SftpServerInput, HandlesAreCheckedAndCapped) {
  TempTree t;
  testing::WriteFile(t.Path("f"), "f");
  RawSession raw({t.root(), WritePolicy::ReadOnly()});
  // The first three don't start with a digit, "99" is a number not given out yet, and "4294967296"
  // is 2^32, one past the largest handle number. None of them ends the session.
  for (const char* h : {"", "x", "-1", "99", "4294967296"}) {
    EXPECT_EQ(raw.Status(PacketWriter(PacketType::kClose, 1).String(h)), StatusCode::kFailure) << h;
  }
  // Fills the table with handles 0 to kMaxHandles - 1. They may all name one file, since the cap
  // counts opens and not files.
  for (uint32_t i = 0; i < kMaxHandles; i++) EXPECT_FALSE(raw.OpenHandle("f", kOpenRead).empty());
  EXPECT_EQ(raw.Status(PacketWriter(PacketType::kOpen, 2).String("f").U32(kOpenRead).Attributes({})),
            StatusCode::kFailure);
  // Handle 0 is the first one opened above. Closing it frees one place, so the next open succeeds,
  // under a new number.
  EXPECT_EQ(raw.Status(PacketWriter(PacketType::kClose, 3).String("0")), StatusCode::kOk);
  EXPECT_FALSE(raw.OpenHandle("f", kOpenRead).empty());
  EXPECT_FALSE(raw.Stop());
}

}  // namespace
}  // namespace halvern::sftp
