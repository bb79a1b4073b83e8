/*
 * Checks the path helpers, the packet writer and decoder, and the mode text against small tables
 * and hand-built packets. The wire tests build a packet, skip its first 9 bytes (length 4, type 1,
 * id 4) and decode the rest, with both well-formed and malformed bodies.
 */
#include "platform/sftp/wire.h"

#include <gtest/gtest.h>

#include "platform/sftp/listing.h"
#include "platform/sftp/path.h"

namespace halvern::sftp {
namespace {

TEST(SftpPath, Clean) {
  // A parent step at the root is dropped, but one that climbs above a relative start is kept:
  // /../.. gives / while a/../.. gives one parent step.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/../c", "a/c"},
      {"/../..", "/"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"//a//./b/", "/a/b"},
      {"/in/../out", "/out"},
      {"/in/..x", "/in/..x"},
      {"a/./../../b", "../b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(SftpPath, Within) {
  EXPECT_TRUE(IsWithin("/in", "/in"));
  EXPECT_TRUE(IsWithin("/in/a", "/in"));
  // A shared text prefix is not enough: /inbox begins with /in but is its sibling.
  EXPECT_FALSE(IsWithin("/inbox", "/in"));
  EXPECT_FALSE(IsWithin("/", "/in"));
  EXPECT_TRUE(IsWithin("/x", "/"));
  EXPECT_EQ(DirName("a"), ".");
  EXPECT_EQ(DirName("/a"), "/");
  EXPECT_EQ(DirName("a/b/c"), "a/b");
  EXPECT_EQ(JoinPath("/w", "/abs"), "/abs");
  EXPECT_EQ(JoinPath("/w/", "rel"), "/w/rel");
  EXPECT_EQ(JoinPath("", "rel"), "rel");
}

TEST(SftpWire, AttrsRoundTrip) {
  Attrs a{.flags = kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime,
          .size = 0x123456789a,
          .uid = 1000,
          .gid = 100,
          .permissions = 0100644,
          .atime = 7,
          .mtime = 8,
          .extended = {{"k@x", "v"}}};
  Bytes packet = PacketWriter(PacketType::kAttrs, 5).Attributes(a).Finish();
  auto back = DecodeAttrs(ByteView(packet).subspan(9));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // The input leaves the extended flag out; the writer adds it because a pair is present.
  EXPECT_EQ(back->flags, a.flags | kAttrExtended);
  EXPECT_EQ(back->size, a.size);
  EXPECT_EQ(back->permissions, a.permissions);
  EXPECT_EQ(back->mtime, 8u);
  EXPECT_EQ(back->extended, a.extended);
  EXPECT_TRUE(back->IsRegular());
  // Every cut of the body is an error, never a read past its end.
  for (size_t n = 0; n + 9 < packet.size(); n++) {
    EXPECT_FALSE(DecodeAttrs(ByteView(packet).subspan(9, n)).ok()) << n;
  }
  Bytes extra = packet;
  // One byte too many must fail too, since the body has to be used up exactly.
  extra.push_back(0);
  EXPECT_FALSE(DecodeAttrs(ByteView(extra).subspan(9)).ok());
}

TEST(SftpWire, NamesRefuseImpossibleCounts) {
  // Claims 4294967295 entries but carries one, so decoding runs dry at the second.
  Bytes body = PacketWriter(PacketType::kName, 1).U32(0xffffffff).String("a").String("b").U32(0).Finish();
  EXPECT_FALSE(DecodeNames(ByteView(body).subspan(9)).ok());
  body = PacketWriter(PacketType::kName, 1).U32(1).String("a").String("b").U32(0).Finish();
  auto names = DecodeNames(ByteView(body).subspan(9));
  ASSERT_TRUE(names.ok());
  EXPECT_EQ((*names)[0].long_name, "b");
}

TEST(SftpListing, ModeString) {
  // Setuid with execute shows as s, setgid without group execute as S, and sticky with execute for
  // others as t.
  const std::pair<mode_t, const char*> cases[] = {
      {S_IFDIR | 0755, "drwxr-xr-x"},  {S_IFREG | 0644, "-rw-r--r--"},  {S_IFLNK | 0777, "lrwxrwxrwx"},
      {S_IFREG | 04755, "-rwsr-xr-x"}, {S_IFDIR | 01777, "drwxrwxrwt"}, {S_IFREG | 02600, "-rw---S---"},
  };
  for (const auto& [mode, want] : cases) EXPECT_EQ(ModeString(mode), want);
}

}  // namespace
}  // namespace halvern::sftp
