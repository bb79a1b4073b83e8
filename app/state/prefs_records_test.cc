/*
 * Checks the JSON and text forms of the remembered preference records and the identity rules built
 * on them. Records are dumped to exact text and read back, so key order and left-out fields are
 * fixed here. Bad input beside them marks the line between values that fall back to a default and
 * values that fail the read. A table then runs the host-and-port normaliser and the stricter entry
 * parser over the same texts, to show where they part.
 */
#include "app/state/prefs_records.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace velmora::state {
namespace {

// The parse result is dereferenced unchecked, so text must be valid JSON; the bad rows below are
// well-formed JSON with a wrong value.
Json J(std::string_view text) { return *util::ParseJson(text); }

TEST(PrefsRecordsTest, PortMappingJsonForms) {
  const PortMapping bare{"nas", 22, std::nullopt, ""};
  EXPECT_EQ(util::DumpJson(bare.toJson()), R"({"host":"nas","peerPort":22})");
  const PortMapping full{"nas", 22, 2222, "ssh"};
  EXPECT_EQ(util::DumpJson(full.toJson()), R"({"host":"nas","peerPort":22,"localPort":2222,"label":"ssh"})");
  // A null reads like a missing field, and the read as a whole still succeeds.
  const auto read = PortMapping::fromJson(J(R"({"host":null,"peerPort":null,"localPort":null})"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->host, "");
  EXPECT_EQ(read->peerPort, 0);
  EXPECT_EQ(read->localPort, std::nullopt);
  // A wrong type is not coerced but fails the read, and so does 4294967296, which is 2^32 and does
  // not fit 32 bits.
  for (const char* bad : {R"({"host":1})", R"({"peerPort":"22"})", R"({"localPort":1.5})", R"({"label":false})",
                          R"({"peerPort":4294967296})"}) {
    EXPECT_FALSE(PortMapping::fromJson(J(bad)).ok()) << bad;
  }
  // Identity is host and peer port alone.
  EXPECT_EQ(bare, full);
  EXPECT_EQ(PortMappingHash()(bare), PortMappingHash()(full));
  // sameIn looks further than ==: it tells apart these two, which differ only in local port and
  // label.
  EXPECT_FALSE(bare.sameIn(full));
  std::unordered_set<PortMapping, PortMappingHash> set{bare, full};
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(full.key(), "nas:22");
}

TEST(PrefsRecordsTest, ForwardMetaJsonAndCopyWith) {
  const Timestamp added{1714555800250000, false};
  const Timestamp failed{1714555900000000, false};
  ForwardMeta meta{added, std::nullopt, 2, failed, "refused", false, std::nullopt};
  EXPECT_EQ(util::DumpJson(meta.toJson()), R"({"addedAt":")" + added.ToIso() +
                                               R"(","consecutiveFailures":2,"lastFailureAt":")" + failed.ToIso() +
                                               R"(","lastError":"refused"})");
  const auto back = ForwardMeta::fromJson(meta.toJson());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, meta);
  // The empty error text is written too.
  ForwardMeta empty_error = meta;
  empty_error.lastError = "";
  EXPECT_NE(util::DumpJson(empty_error.toJson()).find(R"("lastError":"")"), std::string::npos);

  // An outer optional that holds an empty inner one means clear; a field left out of the braces
  // keeps its old value, as lastFailureAt does here.
  const ForwardMeta cleared = meta.copyWith({.lastError = std::optional<std::string>()});
  EXPECT_EQ(cleared.lastError, std::nullopt);
  EXPECT_EQ(cleared.lastFailureAt, meta.lastFailureAt);
  const ForwardMeta gave_up = meta.copyWith({.gaveUp = true});
  EXPECT_EQ(gave_up.lastError, "refused");
  EXPECT_TRUE(gave_up.gaveUp);
  EXPECT_EQ(gave_up.addedAt, added);
  EXPECT_NE(util::DumpJson(gave_up.toJson()).find(R"("gaveUp":true)"), std::string::npos);

  // Unreadable times do not fail the read: the number 7 leaves addedAt at its default, and the
  // texts "" and "soon" leave the optional times unset.
  const auto epoch = ForwardMeta::fromJson(J(R"({"lastSuccessAt":"","gaveUpAt":"soon","addedAt":7})"));
  ASSERT_TRUE(epoch.ok());
  EXPECT_EQ(epoch->addedAt, Timestamp{});
  EXPECT_EQ(epoch->lastSuccessAt, std::nullopt);
  EXPECT_EQ(epoch->gaveUpAt, std::nullopt);
  for (const char* bad : {R"({"consecutiveFailures":"3"})", R"({"lastError":5})", R"({"gaveUp":"yes"})"}) {
    EXPECT_FALSE(ForwardMeta::fromJson(J(bad)).ok()) << bad;
  }
}

TEST(PrefsRecordsTest, CachedSelfInfo) {
  const CachedSelfInfo info{"100.64.0.1", "", "corv.net"};
  EXPECT_EQ(util::DumpJson(info.toJson()), R"({"ipv4":"100.64.0.1","ipv6":"","dnsSuffix":"corv.net"})");
  EXPECT_EQ(*CachedSelfInfo::fromJson(info.toJson()), info);
  EXPECT_FALSE(CachedSelfInfo::fromJson(J(R"({"ipv6":1})")).ok());
  EXPECT_EQ(CachedSelfInfoHash()(info), CachedSelfInfoHash()(CachedSelfInfo{"100.64.0.1", "", "corv.net"}));
  EXPECT_TRUE(CachedSelfInfo{}.empty());
}

TEST(PrefsRecordsTest, HostPortTexts) {
  const struct {
    const char* text;
    std::optional<std::string> normalised;
    std::optional<std::string> entry;
  } rows[] = {
      {" pc:03389 ", "pc:3389", "pc:3389"},
      {"pc:+3389", "pc:3389", "pc:3389"},
      {"pc:0xD3D", "pc:3389", "pc:3389"},
      {"pc:3389:13389", "pc:3389:13389", "pc:3389:13389"},
      {" pc : 3389 : 013389 ", "pc : 3389 :13389", "pc :3389:13389"},
      {"pc:", std::nullopt, std::nullopt},
      {":3389", std::nullopt, std::nullopt},
      {"pc:70000", std::nullopt, std::nullopt},
      {"pc:0", std::nullopt, std::nullopt},
      {"pc:-1", std::nullopt, std::nullopt},
      {"pc:33x", std::nullopt, std::nullopt},
      {"pc", std::nullopt, std::nullopt},
      {"pc:0:13389", "pc:0:13389", std::nullopt},
      {"pc:3389:0", std::nullopt, std::nullopt},
      {":3389:13389", ":3389:13389", std::nullopt},
      // An IPv6 literal passes the normaliser; its entry has too many colons.
      {"fd7a::1:3389", "fd7a::1:3389", std::nullopt},
      {"a:b:c:1", "a:b:c:1", std::nullopt},
  };
  // The normaliser judges the number after the last colon, so "pc:0:13389" passes; the entry
  // parser also wants a host and a peer port in range, and refuses it. Hex is read too: 0xD3D is
  // 13*256 + 3*16 + 13 = 3389.
  for (const auto& row : rows) {
    EXPECT_EQ(normaliseHostPort(row.text), row.normalised) << row.text;
    EXPECT_EQ(parseRdpForwardEntry(row.text), row.entry) << row.text;
  }
  EXPECT_EQ(formatRdpForwardEntry("pc:3389", 13389), "pc:3389:13389");
  EXPECT_EQ(formatRdpForwardEntry("pc:3389", 0), std::nullopt);
  EXPECT_EQ(formatRdpForwardEntry("pc:3389", 65536), std::nullopt);
  const std::vector<std::string> entries = {"a:1:2", "pc:3389", "pc:3390:13390"};
  // The local port plays no part in the lookup: "pc:3390" finds "pc:3390:13390" at index 2, and -1
  // means no entry matches.
  EXPECT_EQ(indexForHostPort(entries, "pc:3389"), 1);
  EXPECT_EQ(indexForHostPort(entries, "pc:3390"), 2);
  EXPECT_EQ(indexForHostPort(entries, "a:1"), 0);
  EXPECT_EQ(indexForHostPort(entries, "pc:1"), -1);
}

}  // namespace
}  // namespace velmora::state
