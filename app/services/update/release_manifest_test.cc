// Version comparison, manifest reading, notes and the ignore rule.
#include "app/services/update/release_manifest.h"

#include "app/services/update/update_controller.h"
#include "gtest/gtest.h"

namespace velmora::update {
namespace {

// The rows cover numeric rather than textual order (10 is newer than 9), padding of short
// versions, blanks around parts, and parts that are no number: "1.0.3-beta" reads as 1.0.0 and so
// is older than 1.0.3.
TEST(CompareVersions, Table) {
  struct Case {
    std::string a, b;
    int sign;
  } cases[] = {{"1.0.10", "1.0.9", 1}, {"1.0", "1.0.0", 0},         {"1.1", "1.0.5", 1},
               {" 1 . 0 . 3 ", "1.0.3", 0}, {"1.0.3-beta", "1.0.3", -1}, {"", "0", 0},
               {"1.0.2", "1.0.3", -1}, {"2.0", "10.0", -1},          {"1..2", "1.0.2", 0}};
  for (const Case& c : cases) {
    const int64_t r = compareVersions(c.a, c.b);
    // Reduces the result to -1, 0 or 1, since the header promises only its sign.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << "'" << c.a << "' vs '" << c.b << "'";
  }
}

// The table separates what is tolerated (missing or null fields, list entries that are not
// objects) from what fails the reading (a value of the wrong type at any level).
TEST(ReleaseManifest, Reading) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({})", true},
      {R"({"latest_version":null,"notes":null,"releases":null})", true},
      {R"({"releases":[1,"x",{"platform":"linux"}]})", true},
      {R"({"latest_version":3})", false},
      {R"({"notes":["en"]})", false},
      {R"({"releases":{}})", false},
      {R"({"releases":[{"version":1}]})", false},
      {R"({"releases":[{"size_bytes":"9"}]})", false},
      {R"({"releases":[{"mandatory":"yes"}]})", false},
  };
  for (const Case& c : cases) {
    // The parse result is dereferenced unchecked, so each row must be valid JSON; only the reading
    // of it may fail.
    auto m = ReleaseManifest::fromJson(*util::ParseJson(c.json));
    EXPECT_EQ(m.ok(), c.ok) << c.json;
  }
  // "Linux" must not match because the platform name is compared exactly. Of the two "linux"
  // entries the first wins, although 1.0.4 is newer.
  auto m = ReleaseManifest::fromJson(*util::ParseJson(R"({"latest_version":"9.0","releases":[
      {"platform":"macos","version":"9.0"},
      {"platform":"Linux","version":"8.0"},
      {"platform":"linux","version":"1.0.3","url":"https://x/a.tar.zst","size_bytes":12.9,
       "sha256":"ABCDEF","signature":"c2ln","mandatory":true},
      {"platform":"linux","version":"1.0.4"}]})"));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_EQ(m->releases.size(), 4u);
  const ReleaseAsset* a = m->assetForCurrentPlatform();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->version, "1.0.3");
  // 12.9 is truncated, not rounded to 13.
  EXPECT_EQ(a->sizeBytes, 12);
  EXPECT_EQ(a->sha256, "abcdef");
  EXPECT_EQ(a->signature, "c2ln");
  EXPECT_TRUE(a->mandatory);
  EXPECT_EQ(ReleaseManifest{}.assetForCurrentPlatform(), nullptr);
}

TEST(ReleaseManifest, LocalizedNotes) {
  auto notes = [](const char* j) { return *ReleaseManifest::fromJson(*util::ParseJson(j)); };
  const ReleaseManifest de_en = notes(R"({"notes":{"de":"Deutsch","en":"English"}})");
  EXPECT_EQ(de_en.localizedNotes("fr"), "English");
  EXPECT_EQ(de_en.localizedNotes("de"), "Deutsch");
  // Neither "fr" nor "en" is present, so the first note in the list answers.
  EXPECT_EQ(notes(R"({"notes":{"ja":"Nihongo","ko":"Hangul"}})").localizedNotes("fr"), "Nihongo");
  // A note that is not a string is kept as its JSON text instead of failing the manifest.
  EXPECT_EQ(notes(R"({"notes":{"en":5}})").localizedNotes("en"), "5");
  EXPECT_EQ(notes("{}").localizedNotes("fr"), "");
}

// An ignored version also silences older offers, but a newer one gets through. The last row has
// nothing ignored, so the offer stands.
TEST(UpdateController, IsIgnored) {
  EXPECT_TRUE(UpdateController::isIgnored("1.0.3", "1.0.3"));
  EXPECT_TRUE(UpdateController::isIgnored("1.0.2", "1.0.3"));
  EXPECT_FALSE(UpdateController::isIgnored("1.0.4", "1.0.3"));
  EXPECT_FALSE(UpdateController::isIgnored("1.0.3", ""));
}

}  // namespace
}  // namespace velmora::update
