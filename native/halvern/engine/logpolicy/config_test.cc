/*
 * Tests a configuration's life on real files: create, save, compare the bytes and mode on disk,
 * load again, then the failures of validating, decoding and opening. The fixture gives each test a
 * directory path of its own and removes it before and after. An Error converts to true when it
 * holds a failure, so EXPECT_FALSE and ASSERT_FALSE on one mean success.
 */
#include "logpolicy/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "net/netio/fd.h"

namespace halvern::logpolicy {
namespace {

namespace fs = std::filesystem;

// The path joins the process ID and the test name, so tests running at the same time do not share
// files.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("logpolicy-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers but creates nothing: Save must make the directory, and
    // MissingFileIsRecognisable needs the file absent.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ConfigTest, SaveLoadValidate) {
  Config c = NewConfig("nodes");
  EXPECT_FALSE(c.Validate("nodes"));
  const std::string path = (dir_ / "a" / "b" / "corvaned.log.conf").string();
  ASSERT_FALSE(c.Save(path));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0050u & ~static_cast<unsigned>(::umask(::umask(0))));

  std::ifstream in(path);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // Compares the whole text: members in this order, one tab of indent, and no line feed after the
  // closing brace.
  EXPECT_EQ(text, "{\n\t\"Collection\": \"nodes\",\n\t\"PrivateID\": \"" + c.PrivateID.MarshalText() +
                      "\",\n\t\"PublicID\": \"" + c.PublicID.MarshalText() + "\"\n}");
  Result<Config> back = ConfigFromFile(path);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Collection, "nodes");
  EXPECT_EQ(back->PrivateID, c.PrivateID);
  EXPECT_EQ(back->PublicID, c.PublicID);
}

TEST_F(ConfigTest, ValidateErrors) {
  const Config good = NewConfig("nodes");
  Config edited = good;
  // A well-formed public ID that belongs to another private ID.
  edited.PublicID = NewConfig("x").PublicID;
  struct Case {
    Config c;
    std::string collection;
    std::string want;
  };
  // The rows follow Validate's order of checks. "Nodes" shows that collection names compare by
  // case, unlike member names in the file.
  for (const Case& k : std::vector<Case>{
           {good, "flows", R"(config collection "nodes" does not match "flows")"},
           {good, "Nodes", R"(config collection "nodes" does not match "Nodes")"},
           {Config{"nodes", {}, {}}, "nodes", "config has zero PrivateID"},
           {edited, "nodes", "config PrivateID does not match PublicID"},
       }) {
    EXPECT_EQ(k.c.Validate(k.collection).Message(), k.want);
  }
  // Save recomputes the public ID.
  const std::string path = (dir_ / "c.conf").string();
  ASSERT_FALSE(edited.Save(path));
  EXPECT_FALSE(ConfigFromFile(path)->Validate("nodes"));
}

TEST_F(ConfigTest, Decode) {
  const std::string priv(64, 'a');
  const std::string pub(64, 'B');
  // Member names in odd case are accepted and the unknown array is skipped. The upper-case hex
  // digits of PublicID come back in lower case.
  Result<Config> lower = ConfigFromBytes(R"({"collection":"c","privateid":")" + priv + R"(","PUBLICID":")" + pub +
                                         R"(","Other":[1]})");
  ASSERT_TRUE(lower.ok()) << lower.error().Message();
  EXPECT_EQ(lower->Collection, "c");
  EXPECT_EQ(lower->PrivateID.MarshalText(), priv);
  EXPECT_EQ(lower->PublicID.MarshalText(), std::string(64, 'b'));

  struct Case {
    std::string in;
    std::string want_prefix;
  };
  // 62 hex digits are two short of an ID's 64, so the first two rows fail in the ID parsers.
  for (const Case& c : std::vector<Case>{
           {R"({"PrivateID":")" + std::string(62, '1') + R"("})", "logid.PrivateID"},
           {R"({"PublicID":")" + std::string(62, '1') + R"("})", "logid.ParsePublicID"},
           {R"({"Collection":5})", "logpolicy: config member \"Collection\" is not a string"},
           {R"([])", "logpolicy: config is not a JSON object"},
           {R"({"Collection":)", "logpolicy: config is not valid JSON"},
       }) {
    Result<Config> r = ConfigFromBytes(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message().rfind(c.want_prefix, 0), 0u) << r.error().Message();
  }
}

TEST_F(ConfigTest, MissingFileIsRecognisable) {
  Result<Config> r = ConfigFromFile((dir_ / "none.conf").string());
  ASSERT_FALSE(r.ok());
  // Identifies the missing file by its error number, not by the message text.
  const auto* os = As<netio::OSError>(r.error());
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->errno_value(), ENOENT);
}

}  // namespace
}  // namespace halvern::logpolicy
