// The X Direct Save target: which URIs name a local file, and the
// "<name>.part" sink that becomes the file only when the export closes it.
#include "app/ui/files/xds_target.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "host/testing/temp_dir.h"

namespace velmora::files {
namespace {

// Each case runs against the host name "nodea", so a URI naming that host counts as local while
// "other-host" does not.
TEST(XdsTargetTest, OnlyLocalFileUrisWithANameAreTaken) {
  struct Case {
    const char* uri;
    const char* folder;  // nullptr: refused
    const char* name;
  };
  const Case cases[] = {
      {"file:///home/ada/Desktop/report.pdf", "/home/ada/Desktop", "report.pdf"},
      {"file://localhost/tmp/a%20b.txt", "/tmp", "a b.txt"},
      {"file://nodea/tmp/x\r\n", "/tmp", "x"},
      {"file:///x", "/", "x"},
      {"file://other-host/tmp/x", nullptr, nullptr},
      {"file:///tmp/", nullptr, nullptr},
      {"file:///tmp/..", nullptr, nullptr},
      {"file:///tmp/a%2Fb", "/tmp/a", "b"},
      {"file:///tmp/a%00b", nullptr, nullptr},
      {"file:///tmp/a%zz", nullptr, nullptr},
      {"file:///tmp/a%2", nullptr, nullptr},
      {"file:///tmp/a?x=1", nullptr, nullptr},
      {"http://localhost/tmp/x", nullptr, nullptr},
      {"file://", nullptr, nullptr},
      {"/tmp/x", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<XdsTarget> t = ParseXdsUri(c.uri, "nodea");
    if (c.folder == nullptr) {
      EXPECT_FALSE(t) << c.uri;
      continue;
    }
    // The assertion stops the test here, because the next lines read through the optional.
    ASSERT_TRUE(t) << c.uri;
    EXPECT_EQ(t->folder, c.folder) << c.uri;
    EXPECT_EQ(t->name, c.name) << c.uri;
  }
}

TEST(XdsTargetTest, PartFileBecomesTheFileOnlyWhenClosed) {
  hosttest::TempDir dir("xds-target");
  const XdsTarget target{dir.path().string(), "report.pdf"};
  // The mask is process-wide, so it is put back right after Open, before an assertion can end the
  // test. Open asks for 0666, and 0666 without the bits of 027 is 0640.
  const mode_t old = ::umask(027);
  auto sink = PartFileSink::Open(target);
  ::umask(old);
  ASSERT_TRUE(sink.ok()) << sink.error().Message();
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means success here and at
  // close.
  EXPECT_FALSE((*sink)->add("hello", 5));
  EXPECT_TRUE(std::filesystem::exists(dir / "report.pdf.part"));
  EXPECT_FALSE(std::filesystem::exists(dir / "report.pdf"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "report.pdf.part").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the umask gives the mode";
  EXPECT_FALSE((*sink)->close());
  EXPECT_FALSE(std::filesystem::exists(dir / "report.pdf.part"));
  std::ifstream in(dir / "report.pdf");
  std::string body;
  std::getline(in, body);
  EXPECT_EQ(body, "hello");

  // An error, or a sink dropped unclosed, leaves nothing.
  const XdsTarget failed{dir.path().string(), "b.bin"};
  // The reported error makes close remove the part file instead of renaming it, although one byte
  // was written without trouble.
  auto second = PartFileSink::Open(failed);
  ASSERT_TRUE(second.ok());
  (void)(*second)->add("x", 1);
  (void)(*second)->addError("SFTP download failed");
  (void)(*second)->close();
  second->reset();
  // This sink gets neither data nor close, so the removal must come from its destructor.
  auto third = PartFileSink::Open({dir.path().string(), "c.bin"});
  ASSERT_TRUE(third.ok());
  third->reset();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "only report.pdf";

  // A taken ".part" name, a planted link or a missing folder refuse.
  std::filesystem::create_symlink("/etc/passwd", dir / "d.part");
  // O_EXCL refuses an existing name even when it is a symbolic link, so the link's target is never
  // opened.
  EXPECT_FALSE(PartFileSink::Open({dir.path().string(), "d"}).ok());
  // This one fails earlier, when the folder itself is opened.
  EXPECT_FALSE(PartFileSink::Open({(dir / "missing").string(), "e"}).ok());
}

}  // namespace
}  // namespace velmora::files
