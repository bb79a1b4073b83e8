#include "ipn/conffile/conffile.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipn/conffile/jsonc.h"
#include "platform/nstest/nstest.h"

namespace halvern::conffile {
namespace {

TEST(StandardizeTest, CommentsAndTrailingCommas) {
  const struct {
    const char* in;
    const char* want;  // standard JSON, or the error
  } cases[] = {
      {"{\"a\": 1, // one\n\"b\": [1, 2,], /* two, */ }", "{\"a\": 1,       \n\"b\": [1, 2 ]             }"},
      {R"({"s": "// not a comment, /* nor this */",})", R"({"s": "// not a comment, /* nor this */" })"},
      {R"({"s": "quote \" and , ]"})", R"({"s": "quote \" and , ]"})"},
      {"[1, /* a */ , ]", "[1,         , ]"},  // only one comma goes; the reader rejects the rest
      {"[,]", "[,]"},
      {"{} // end", "{}       "},
      {"{} /* open", "unterminated block comment at offset 3"},
      {R"({"a": "open)", "unterminated string at offset 6"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = Standardize(c.in);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.in;
  }
}

class LoadTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    const std::string path = dir_ + "/conf" + std::to_string(files_++) + ".json";
    std::ofstream(path) << text;
    return path;
  }
  void SetUp() override {
    dir_ = ::testing::TempDir() + "conffile_test_" + nstest::UniqueSuffix();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  int files_ = 0;
};

TEST_F(LoadTest, Documents) {
  const std::string with_comments = Write(R"({
    // the node
    "Version": "alpha0",
    "Hostname": "box", /* shown to peers */
    "AdvertiseRoutes": ["10.0.0.0/8",],
  })");
  Result<Config> c = Load(with_comments);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Path, with_comments);
  EXPECT_EQ(c->Version, "alpha0");
  EXPECT_EQ(*c->Parsed.Hostname, "box");
  EXPECT_TRUE(nlohmann::json::accept(c->Std));
  EXPECT_NE(c->Raw.find("// the node"), std::string::npos);

  c = Load(Write(R"({"version": "alpha0", "enabled": false})"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE(c->Parsed.Enabled.EqualBool(false));

  const std::string missing = dir_ + "/missing.json";
  const struct {
    std::string path;
    std::string err;
  } bad[] = {
      {Write(R"({"Hostname": "box"})"), "no \"version\" field defined"},
      {Write(R"({"Version": ""})"), "no \"version\" field defined"},
      {Write(R"({"Version": "alpha1"})"), "unsupported \"version\" value \"alpha1\"; want \"alpha0\" for now"},
      {Write(R"({"Version": "alpha0", "Hostnam": "box"})"), "json: unknown field \"Hostnam\""},
      {Write(R"({"Version": "alpha0", "ServeConfigTemp": {"TCP": {"443": {"Bogus": 1}}}})"),
       "json: unknown field \"Bogus\""},
      {Write(R"({"Version": "alpha0", "Locked": "true"})"),
       "json: cannot unmarshal string into field ConfigVAlpha.Locked of type opt.Bool"},
      {Write(R"({"Version": "alpha0", "RelayServerPort": 65536})"),
       "json: cannot unmarshal number 65536 into field ConfigVAlpha.RelayServerPort of type unsigned integer"},
      {Write(R"({"Version": "alpha0"} {"Version": "alpha0"})"), "trailing data after JSON object"},
      {Write(R"({"Version": "alpha0"} x)"), "trailing data after JSON object"},
      {Write(R"({"Version": 1})"), "json: cannot unmarshal number into field VersionOnly.Version of type string"},
      {Write("{\"Version\": \"alpha0\" /*"), "HuJSON/JSON: unterminated block comment at offset 21"},
  };
  for (const auto& b : bad) {
    Result<Config> r = Load(b.path);
    ASSERT_FALSE(r.ok()) << b.path;
    const std::string sep = b.err.starts_with("HuJSON/JSON: ") ? " " : ": ";
    EXPECT_EQ(r.error().Message(), "error parsing config file " + b.path + sep + b.err);
    EXPECT_FALSE(Is(r.error(), ErrNoConfig()));
  }

  Result<Config> none = Load(missing);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no config present: open " + missing + ": No such file or directory");
  EXPECT_TRUE(Is(none.error(), ErrNoConfig()));
}

// A metadata service on loopback: python3's http.server on a socket this
// test listens on before the server starts, so no request can race it.
constexpr char kMetadataServer[] = R"PY(
import http.server, socket, sys
fd, mode = int(sys.argv[1]), sys.argv[2]
token_ok, data_ok = mode in ("ok", "nodata"), mode in ("ok", "notoken")
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def reply(self, code, body=b""):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_PUT(self):
        if self.path != "/latest/api/token" or self.headers.get("X-aws-ec2-metadata-token-ttl-seconds") != "300":
            return self.reply(400)
        if not token_ok:
            return self.reply(403)
        self.reply(200, b" tok-1 \n")
    def do_GET(self):
        want = "tok-1" if token_ok else ""
        if self.path != "/latest/user-data" or self.headers.get("X-aws-ec2-metadata-token") != want:
            return self.reply(401)
        if not data_ok:
            return self.reply(404)
        self.reply(200, b'{"Version": "alpha0", "Hostname": "vm"} // from the cloud\n')
    def log_message(self, *args):
        pass
srv = http.server.HTTPServer(("127.0.0.1", 0), H, bind_and_activate=False)
srv.socket.close()
srv.socket = socket.socket(fileno=fd)
srv.serve_forever()
)PY";

class MetadataTest : public LoadTest {
 protected:
  // Starts the stub in mode; the options that reach it.
  LoadOptions Serve(const std::string& mode) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);  // inherited by the stub
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(fd, 16), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string script = dir_ + "/metadata.py";
    std::ofstream(script) << kMetadataServer;
    Result<nstest::Process> p = nstest::Process::Start({"/usr/bin/python3", script, std::to_string(fd), mode});
    close(fd);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (p.ok()) server_ = std::move(*p);
    LoadOptions opts;
    opts.metadata_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    return opts;
  }

  nstest::Process server_;
};

TEST_F(MetadataTest, UserDataWithToken) {
  Result<Config> c = Load(kVMUserDataPath, Serve("ok"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Path, "vm:user-data");
  EXPECT_EQ(*c->Parsed.Hostname, "vm");
}

TEST_F(MetadataTest, UserDataWithoutToken) {
  Result<std::string> data = FetchVMUserData(Serve("notoken"));
  ASSERT_TRUE(data.ok()) << data.error().Message();
  EXPECT_EQ(*data, "{\"Version\": \"alpha0\", \"Hostname\": \"vm\"} // from the cloud\n");
}

TEST_F(MetadataTest, Failures) {
  Result<Config> both = Load(kVMUserDataPath, Serve("neither"));
  ASSERT_FALSE(both.ok());
  EXPECT_TRUE(Is(both.error(), ErrNoConfig()));
  EXPECT_EQ(both.error().Message(),
            "no config present: failed to get VM user data: 404 Not Found; also failed to get metadata token: "
            "failed to get metadata token: 403 Forbidden");
}

TEST_F(MetadataTest, DataMissing) {
  Result<std::string> data = FetchVMUserData(Serve("nodata"));
  ASSERT_FALSE(data.ok());
  EXPECT_EQ(data.error().Message(), "404 Not Found");
}

TEST_F(MetadataTest, Cancelled) {
  LoadOptions opts = Serve("ok");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  opts.ctx = ctx;
  Result<Config> c = Load(kVMUserDataPath, opts);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), ErrNoConfig()));
}

}  // namespace
}  // namespace halvern::conffile
