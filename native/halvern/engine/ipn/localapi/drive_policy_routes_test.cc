/*
 * Sends requests through a real Handler to the drive and policy routes and compares status codes
 * and bodies. A fake backend stands behind the handler and picks its errors by share name, so each
 * row of a table can steer the route into one particular answer. The fixture creates a scratch
 * directory with one subdirectory and one plain file, because adding a share looks at the real
 * file system. The route table has to be complete before the fixture's Handler is built, which the
 * order of its members ensures.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipn/localapi/localapi_test_util.h"
#include "util/rofs/rofs.h"

namespace halvern::localapi {
namespace {

// A backend that may share and keeps what the routes hand it.
class shareBackend : public localapitest::FakeBackend {
 public:
  bool DriveSharingEnabled() override { return sharing; }
  std::vector<drive::Share> DriveGetShares() override { return shares; }
  // A share with a valid name is recorded and then still refused. One request thus shows both what
  // the route handed over and how it reports a backend error it has no special case for.
  Error DriveSetShare(drive::Share s) override {
    if (Result<std::string> n = drive::NormalizeShareName(s.Name); !n.ok()) return n.error();
    set.push_back(s);
    return drive::ErrDriveNotEnabled();
  }
  // The old name alone selects the outcome. Two of the errors are wrapped with %w, so the route
  // must look through the wrapping to find the right status.
  Error DriveRenameShare(const std::string& from, const std::string&) override {
    if (from == "docs") return Errorf("rename: %w", rofs::ErrExist());
    if (from == "bad") return drive::ErrInvalidShareName();
    return Errorf("rename: %w", rofs::ErrNotExist());
  }
  Error DriveRemoveShare(const std::string& name) override {
    return name == "gone" ? rofs::ErrNotExist() : drive::ErrDriveNotEnabled();
  }

  bool sharing = true;
  std::vector<drive::Share> shares;
  std::vector<drive::Share> set;
};

class DriveRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    h.PermitRead = h.PermitWrite = true;
    // Self() returns a reference to an object the fixture does not own, so the shared_ptr gets a
    // deleter that does nothing.
    h.Actor = std::shared_ptr<const ipnauth::Actor>(&ipnauth::Self(), [](const ipnauth::Actor*) {});
    h.set_backend(b);
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = ::testing::TempDir() + "/drive-routes-" + std::to_string(getpid());
    std::filesystem::create_directories(dir + "/sub");
    std::ofstream(dir + "/file.txt") << "x";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  httpapi::ResponseRecorder Do(std::string method, std::string_view target, std::string body = "") {
    httpapi::ResponseRecorder w;
    h.ServeHTTP(w, LocalRequest(std::move(method), target, std::move(body)));
    return w;
  }

  // Before h: the table is complete before the first Handler exists.
  bool routesReady = (EnsureRoutes(), true);
  std::shared_ptr<shareBackend> b = std::make_shared<shareBackend>();
  Handler h;
  std::string dir;
};

TEST_F(DriveRoutes, SharesTable) {
  b->shares = {{.Name = "docs", .Path = "/srv/docs"}};
  struct Case {
    std::string method, body;
    int code;
    std::string want;
  };
  // An empty want checks the status only. In the "ok" row the path contains "x", which was never
  // created, so it passes only if the route cleans the path to the subdirectory before calling
  // stat.
  const Case cases[] = {
      {"GET", "", 200, R"([{"name":"docs","path":"/srv/docs"}])"},
      {"PATCH", "", 405, "unsupported method\n"},
      {"PUT", "{bad", 400, ""},
      {"PUT", R"({"name":"f","path":")" + dir + R"(/file.txt"})", 400, "not a directory\n"},
      {"PUT", R"({"name":"m","path":")" + dir + R"(/missing"})", 400, ""},
      {"PUT", R"({"name":"a-b","path":")" + dir + R"(/sub"})", 400, "invalid share name\n"},
      {"PUT", R"({"name":"ok","path":")" + dir + R"(//sub/./x/..//"})", 500, "Corvdrive not enabled\n"},
      {"POST", R"(["docs","pics"])", 400, "share name already used\n"},
      {"POST", R"(["nope","pics"])", 404, "share not found\n"},
      {"POST", R"(["bad","x"])", 400, "invalid share name\n"},
      {"POST", R"(["only one"])", 400, ""},
      {"DELETE", "gone", 404, "share not found\n"},
      {"DELETE", "docs", 500, "Corvdrive not enabled\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    httpapi::ResponseRecorder w = Do(c.method, "/localapi/v0/drive/shares", c.body);
    EXPECT_EQ(w.code(), c.code);
    if (!c.want.empty()) {
      EXPECT_EQ(w.body(), c.want);
    }
  }
  // Stored cleaned; the engine's own actor has no user name.
  ASSERT_EQ(b->set.size(), 1u);
  // TempDir() can end in a slash, which doubles it in dir, so the expected path is normalised as
  // well.
  EXPECT_EQ(b->set[0].Path, std::filesystem::path(dir + "/sub").lexically_normal().string());
  EXPECT_EQ(b->set[0].As, "");
}

TEST_F(DriveRoutes, ForbiddenBeforeMethodAndFileServerAddress) {
  b->sharing = false;
  // PATCH is not a supported method, yet it must get the same 403 as GET.
  for (const char* m : {"GET", "PATCH"}) {
    httpapi::ResponseRecorder w = Do(m, "/localapi/v0/drive/shares");
    EXPECT_EQ(w.code(), 403);
    EXPECT_EQ(w.body(),
              "corvdrive sharing not enabled, please add the attribute \"drive:share\" to this node in your ACLs' "
              "\"nodeAttrs\" section\n");
  }
  httpapi::ResponseRecorder g = Do("GET", "/localapi/v0/drive/fileserver-address");
  EXPECT_EQ(g.code(), 405);
  EXPECT_EQ(g.body(), "only PUT allowed\n");
  EXPECT_EQ(Do("PUT", "/localapi/v0/drive/fileserver-address", "127.0.0.1:8080").code(), 201);
}

TEST_F(DriveRoutes, PolicyScopes) {
  struct Case {
    std::string method, scope;
    int code;
  };
  // Scope names ignore case, and profile may contain user but not the other way round. The two PUT
  // rows show the order of checks: a bad scope is reported before a bad method.
  const Case cases[] = {
      {"GET", "", 200},          {"GET", "profile(abc)/user(u1)", 200}, {"GET", "DEVICE", 200},
      {"POST", "user(u1)", 200}, {"GET", "user/profile", 400},          {"GET", "device(x)", 400},
      {"PUT", "device", 405},    {"PUT", "nonsense", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.scope);
    httpapi::ResponseRecorder w = Do(c.method, "/localapi/v0/policy/" + c.scope);
    EXPECT_EQ(w.code(), c.code) << w.body();
    if (c.code == 400) {
      EXPECT_EQ(w.body(), "\"" + c.scope + "\" is not a valid scope\n");
    }
    if (c.code == 200) {
      EXPECT_THAT(w.body(), ::testing::HasSubstr("\"Summary\""));
    }
  }
  // Comes last because the rows above share this handler and need read access.
  h.PermitRead = false;
  EXPECT_EQ(Do("GET", "/localapi/v0/policy/").body(), "policy access denied\n");
}

}  // namespace
}  // namespace halvern::localapi
