/*
 * Checks path validation, then puts an in-memory map and a real temporary directory with the same
 * two files through identical steps: open, seek, read, close, list and look up missing names. The
 * last test covers the path and link errors on their own: their text, the cause they wrap, and
 * finding them again under further wrapping.
 */
#include "util/rofs/rofs.h"

#include "base/basetest/temp_dir.h"
#include "base/sprintf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <cerrno>
#include <fstream>

namespace halvern::rofs {
namespace {

// Each slash-separated element must be non-empty and neither "." nor "..", with "." alone allowed
// as the root. Dots inside a name are ordinary, so "..a" and "c..d" pass.
TEST(RofsTest, ValidPath) {
  for (const char* ok : {".", "a", "a/b", "a.b/c..d", "..a"}) EXPECT_TRUE(ValidPath(ok)) << ok;
  for (const char* bad : {"", "/", "/a", "a/", "a//b", "./a", "a/.", "..", "a/../b", "a/.."}) {
    EXPECT_FALSE(ValidPath(bad)) << bad;
  }
}

// Both forms answer alike: reading, seeking, listing and missing names.
TEST(RofsTest, MapAndDirectoryForms) {
  const basetest::TempDir tmp("rofs_test");
  const std::filesystem::path& root = tmp.path();
  std::filesystem::create_directory(root / "d");
  std::ofstream(root / "d" / "f.txt") << "hello world";
  std::ofstream(root / "top") << "x";

  // The map names only files; "d" exists there just as the prefix of "d/f.txt", yet it must be
  // listed as a directory.
  const std::vector<std::pair<std::string, FSPtr>> forms = {
      {"map", std::make_shared<MapFS>(std::map<std::string, MapFS::File>{{"d/f.txt", {"hello world", Time()}},
                                                                        {"top", {"x", Time()}}})},
      {"dir", NewDirFS(root.string())},
  };
  for (const auto& [label, fs] : forms) {
    SCOPED_TRACE(label);
    Result<FilePtr> f = fs->Open("d/f.txt");
    ASSERT_TRUE(f.ok()) << f.error().Message();
    auto* seeker = dynamic_cast<Seeker*>(f->get());
    ASSERT_NE(seeker, nullptr);
    // Seek returns the new offset from the start. Moving to 6 skips "hello ", so the read that
    // follows yields "world".
    EXPECT_EQ(*seeker->Seek(0, Whence::kEnd), 11);
    EXPECT_EQ(*seeker->Seek(6, Whence::kStart), 6);
    EXPECT_EQ(*ReadAll(**f), "world");
    Result<FileInfoPtr> info = (*f)->Stat();
    ASSERT_TRUE(info.ok());
    EXPECT_EQ((*info)->Name(), "f.txt");
    EXPECT_EQ((*info)->Size(), 11);
    EXPECT_FALSE((*f)->Close());
    // Even a zero-byte read must report the closed file rather than succeed trivially.
    EXPECT_TRUE(Is((*f)->Read(std::span<uint8_t>()).error(), ErrClosed()));

    Result<FilePtr> dir = fs->Open(".");
    ASSERT_TRUE(dir.ok());
    auto* lister = dynamic_cast<DirReader*>(dir->get());
    ASSERT_NE(lister, nullptr);
    Result<std::vector<FileInfoPtr>> entries = lister->ReadDir();
    ASSERT_TRUE(entries.ok());
    // Only direct children are listed, by name, so f.txt is absent and "d" precedes "top".
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0]->Name(), "d");
    EXPECT_TRUE((*entries)[0]->IsDir());
    EXPECT_EQ((*entries)[1]->Name(), "top");

    // "d/../top" would reach an existing file if it were resolved; it must fail instead, and the
    // message must repeat the path exactly as given.
    for (const char* missing : {"nope", "d/nope", "../top", "d/../top"}) {
      Result<FilePtr> m = fs->Open(missing);
      ASSERT_FALSE(m.ok()) << missing;
      EXPECT_TRUE(Is(m.error(), ErrNotExist())) << missing;
      EXPECT_EQ(m.error().Message(), std::string("open ") + missing + ": file does not exist");
    }
  }
}

}  // namespace
}  // namespace halvern::rofs

namespace halvern::rofs {
namespace {

TEST(RofsErrorsTest, PathAndLinkErrorsAreRecordsFoundWithAs) {
  const Error pe = NewPathError("open", "/x/y", ErrNotExist());
  EXPECT_EQ(pe.Message(), "open /x/y: file does not exist");
  EXPECT_TRUE(Is(pe, ErrNotExist()));
  // %w keeps pe in the chain, so As can reach the record beneath the "loading: " text.
  const Error wrapped = Errorf("loading: %w", pe);
  const auto* rec = As<PathError>(wrapped);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Op, "open");
  EXPECT_EQ(rec->Path, "/x/y");

  const Error le = NewLinkError("rename", "/a", "/b", FromErrno(EEXIST));
  EXPECT_EQ(le.Message(), "rename /a /b: file already exists");
  EXPECT_TRUE(Is(le, ErrExist()));
  ASSERT_NE(As<LinkError>(le), nullptr);
  EXPECT_EQ(As<LinkError>(le)->New, "/b");
  EXPECT_TRUE(Is(FromErrno(ENOENT), ErrNotExist()));
}

}  // namespace
}  // namespace halvern::rofs
