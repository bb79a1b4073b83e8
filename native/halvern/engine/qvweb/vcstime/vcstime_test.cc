/*
 * Checks that New fills in a build time only where a file, directory or listing entry has none,
 * and that HTTP responses then carry it. The tests share one small in-memory tree with two undated
 * files and one dated file. Expected values come from two fixed times, so nothing depends on the
 * clock or on the build's own commit. The last test serves the wrapped tree on a loopback socket
 * and needs curl.
 */
#include "qvweb/vcstime/vcstime.h"

#include <gtest/gtest.h>

#include "net/httpapi/httpdate.h"
#include "net/httpserve/httpserve.h"
#include "net/httpserve/httpserve_test_util.h"
#include "net/netio/socket.h"
#include "qvweb/compserve/compserve.h"
#include "qvweb/compserve/content.h"

namespace halvern::vcstime {
namespace {

const Time kBuilt = Time::Unix(1750000000, 0);
const Time kOwn = Time::Unix(1600000000, 0);

std::shared_ptr<rofs::MapFS> Assets() {
  return std::make_shared<rofs::MapFS>(std::map<std::string, rofs::MapFS::File>{
      {"index.html", {"<html></html>", Time()}},
      {"js/app.js", {"run();", Time()}},
      {"js/dated.js", {"old();", kOwn}},
  });
}

TEST(VCSTimeTest, StampsOnlyMissingTimes) {
  rofs::FSPtr fs = New(Assets(), kBuilt);
  // "js" has no entry of its own in Assets, so its directory must take the build time as well.
  for (auto [name, want] : std::vector<std::pair<const char*, Time>>{
           {"index.html", kBuilt}, {"js/app.js", kBuilt}, {"js/dated.js", kOwn}, {"js", kBuilt}}) {
    Result<rofs::FilePtr> f = fs->Open(name);
    ASSERT_TRUE(f.ok()) << name;
    Result<rofs::FileInfoPtr> info = (*f)->Stat();
    ASSERT_TRUE(info.ok()) << name;
    EXPECT_TRUE((*info)->ModTime().Equal(want)) << name;
  }
  auto* dirs = dynamic_cast<rofs::DirFS*>(fs.get());
  ASSERT_NE(dirs, nullptr);
  Result<std::vector<rofs::FileInfoPtr>> entries = dirs->ReadDir("js");
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_TRUE((*entries)[0]->ModTime().Equal(kBuilt));
  EXPECT_TRUE((*entries)[1]->ModTime().Equal(kOwn));
  Result<rofs::FilePtr> dir = fs->Open("js");
  ASSERT_TRUE(dir.ok());
  // Listing through an opened directory is a separate path from DirFS::ReadDir and must stamp its
  // entries too.
  EXPECT_TRUE((*dynamic_cast<rofs::DirReader&>(**dir).ReadDir())[0]->ModTime().Equal(kBuilt));
  EXPECT_EQ(*dynamic_cast<rofs::FileReaderFS&>(*fs).ReadFile("js/app.js"), "run();");

  // Without a time or a file system there is nothing to wrap.
  rofs::FSPtr plain = Assets();
  EXPECT_EQ(New(plain, Time()), plain);
  EXPECT_EQ(New(nullptr, kBuilt), nullptr);
  // Holds for either kind of build: FS returns its argument unchanged exactly when the build
  // carries no commit time.
  EXPECT_EQ(FS(plain) == plain, ModTime().IsZero());
}

TEST(VCSTimeTest, CommitTimeText) {
  EXPECT_TRUE(ParseCommitTime("2025-06-15T15:06:40Z").Equal(kBuilt));
  EXPECT_TRUE(ParseCommitTime("").IsZero());
  EXPECT_TRUE(ParseCommitTime("yesterday").IsZero());
}

TEST(VCSTimeTest, LastModifiedThroughHTTP) {
  if (!httpserve::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  Result<std::shared_ptr<netio::Listener>> ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
  rofs::FSPtr fs = New(Assets(), kBuilt);
  httpserve::Server server(*ln, [&](httpapi::ResponseWriter& w, const httpapi::Request& r) {
    // Dropping the leading slash turns "/js/app.js" into the rooted name "js/app.js".
    if (compserve::ServeFile(w, r, *fs, std::string_view(r.path).substr(1))) w.WriteHeader(404);
  });
  EXPECT_EQ(httpserve::Curl(server.Addr(), "/js/app.js").Header("last-modified"), httpapi::FormatHTTPDate(kBuilt));
  EXPECT_EQ(httpserve::Curl(server.Addr(), "/js/dated.js").Header("last-modified"), httpapi::FormatHTTPDate(kOwn));
  // With -z, curl sends If-Modified-Since; a date equal to the file's time counts as unmodified,
  // hence 304.
  EXPECT_EQ(httpserve::Curl(server.Addr(), "/index.html", {"-z", httpapi::FormatHTTPDate(kBuilt)}).code, 304);
}

}  // namespace
}  // namespace halvern::vcstime
