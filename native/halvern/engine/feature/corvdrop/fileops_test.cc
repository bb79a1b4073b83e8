/*
 * Tests the file layer against real files in a temporary root, along with the pure naming
 * functions and the store's stricter base-name check. The naming rules are run from tables, while
 * the rename, resume and listing tests prepare a directory, make a call and then look at both the
 * result and what is left on disk. Each test using the fixture gets its own root, so none depends
 * on the order in which they run.
 */
#include "feature/corvdrop/fileops.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "feature/corvdrop/corvdrop_test_util.h"
#include "feature/corvdrop/manager.h"

namespace halvern::corvdrop {
namespace {

TEST(NextFilenameTest, Examples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"photo.jpg", "photo (1).jpg"},
      {"photo (1).jpg", "photo (2).jpg"},
      {"archive.tar.gz", "archive (1).tar.gz"},
      {"notes", "notes (1)"},
      {".profile", ".profile (1)"},
      {"v1.2.3.txt", "v1.2.3 (1).txt"},
      {"a (0).txt", "a (0) (1).txt"},
      {"photo (2) final.jpg", "photo (2) final (1).jpg"},
      {"x (3) (.txt", "x (3) ( (1).txt"},
      {"photo (9).jpg", "photo (10).jpg"},
      {"a.1234b.txt", "a.1234b (1).txt"},  // four characters before the letter: no extension part
      {"big (99999999999999999999999).bin", "big (99999999999999999999999) (1).bin"},
  };
  // The input is printed on failure, which identifies the table row.
  for (const auto& [in, want] : cases) EXPECT_EQ(nextFilename(in), want) << in;
}

TEST(FileNameCheckTest, Table) {
  struct Case {
    std::string name;
    bool files;  // fsFileOps accepts it
    bool store;  // the store accepts it as a base name
  };
  // The two verdicts differ only for names with a reserved ending: "f.partial" is a valid file
  // name but not a valid base name, while "f.partial.txt" is both.
  std::vector<Case> cases = {
      {"ok.txt", true, true},
      {std::string(255, 'a'), true, true},
      {std::string(256, 'a'), false, false},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {" lead", false, false},
      {"trail ", false, false},
      {"tab\tin", false, false},
      {"in side", true, true},
      {"nbsp\xc2\xa0in", true, true},
      {"bad\xff", false, false},
      {"f.partial", true, false},
      {"f.deleted", true, false},
      {"f.velmora-sender", true, false},
      {"f.partial.txt", true, true},
  };
  // Each forbidden character is put between two letters, so that only the character itself can
  // cause the refusal.
  for (char c : std::string("\"*/:<>\\|")) cases.push_back({std::string("a") + c + "b", false, false});
  for (const auto& c : cases) {
    EXPECT_EQ(validFileName(c.name), c.files) << c.name;
    EXPECT_EQ(validateBaseName(c.name).ok(), c.store) << c.name;
  }
}

class FsFileOpsTest : public ::testing::Test {
 protected:
  // Must be declared before ops_, whose initialiser reads root_.dir(); members are initialised in
  // declaration order.
  TempRoot root_;
  fsFileOps ops_{root_.dir()};
};

TEST_F(FsFileOpsTest, RenameOntoIdenticalContentRemovesThePartial) {
  root_.write("a.txt", "same");
  root_.write("a.txt.n1.partial", "same");
  auto got = ops_.Rename(root_.path("a.txt.n1.partial"), "a.txt");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, root_.path("a.txt"));
  EXPECT_FALSE(root_.exists("a.txt.n1.partial"));
  EXPECT_FALSE(root_.exists("a (1).txt"));
}

TEST_F(FsFileOpsTest, RenameOntoDifferentContentNumbersTheName) {
  root_.write("a.txt", "abcd");
  root_.write("a (1).txt", "efgh");
  // Equal sizes get past the size shortcut, so the hashes have to tell the files apart.
  root_.write("p", "ijkl");  // same size as both, other content
  auto got = ops_.Rename(root_.path("p"), "a.txt");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, root_.path("a (2).txt"));
  EXPECT_EQ(root_.read("a (2).txt"), "ijkl");
  EXPECT_EQ(root_.read("a.txt"), "abcd");
}

TEST_F(FsFileOpsTest, TenTakenNamesGiveTooManyRetries) {
  root_.write("f.txt", "x0");
  // Together with "f.txt" this takes all ten names Rename tries. Every file holds two bytes, as
  // "p" does, so each attempt compares hashes too.
  for (int i = 1; i < 10; i++) root_.write("f (" + std::to_string(i) + ").txt", "y" + std::to_string(i));
  root_.write("p", "zz");
  auto got = ops_.Rename(root_.path("p"), "f.txt");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "too many retries trying to rename \"" + root_.path("p") + "\" to \"f.txt\"");
  // Giving up must leave the source in place, or the received data would be lost.
  EXPECT_TRUE(root_.exists("p"));
  EXPECT_FALSE(ops_.Rename(root_.path("p"), "sub/x").ok());
}

TEST_F(FsFileOpsTest, OpenWriterCutsAtTheOffset) {
  root_.write("w", "hello");
  {
    auto w = ops_.OpenWriter("w", 5, 0600);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    const std::string more = " world";
    // An Error tests true when it holds a failure, so ASSERT_FALSE means success here.
    ASSERT_FALSE(w->first->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(more.data()), more.size())));
    ASSERT_FALSE(w->first->Close());
  }
  EXPECT_EQ(root_.read("w"), "hello world");
  // The file now has 11 bytes, so 12 is the first offset past its end. The refusal must come
  // before the cut, as the unchanged content shows.
  auto bad = ops_.OpenWriter("w", 12, 0600);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "offset 12 out of range");
  EXPECT_EQ(root_.read("w"), "hello world");
  ASSERT_TRUE(ops_.OpenWriter("w", 0, 0600).ok());
  EXPECT_EQ(root_.read("w"), "");
  EXPECT_FALSE(ops_.OpenWriter("../escape", 0, 0600).ok());
}

TEST_F(FsFileOpsTest, ListFilesKeepsRegularFilesOnly) {
  // Written in reverse order so that the result also shows the sorting.
  root_.write("b", "1");
  root_.write("a", "2");
  std::filesystem::create_directory(root_.path("dir"));
  // The link points to a regular file and is still left out, because the listing does not follow
  // links.
  std::filesystem::create_symlink(root_.path("a"), root_.path("link"));
  auto names = ops_.ListFiles();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
}

TEST(NewFileOpsTest, CreatesTheRootPrivately) {
  TempRoot t;
  EXPECT_EQ(newFileOps("").error().Message(), "rootDir cannot be empty");
  // Neither "x" nor "y" exists yet, so the parent has to be created as well.
  auto ops = newFileOps(t.path("x/y"));
  ASSERT_TRUE(ops.ok());
  EXPECT_EQ(std::filesystem::status(t.path("x/y")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(Sha256FileTest, HashesTheWholeFile) {
  TempRoot t;
  t.write("f", "abc");
  auto sum = sha256File(t.path("f"));
  ASSERT_TRUE(sum.ok());
  // SHA-256 of "abc" begins with ba and ends with ad; checking both ends shows that the array is
  // filled and in order.
  EXPECT_EQ((*sum)[0], 0xba);
  EXPECT_EQ((*sum)[31], 0xad);
  EXPECT_FALSE(sha256File(t.path("missing")).ok());
}

}  // namespace
}  // namespace halvern::corvdrop
