// devnet-zuzu against real tools: curl, openssl s_client and coturn's STUN
// client, on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "corvcfg/zuzu.h"
#include "devnet/connserve/flood_test_util.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "platform/nstest/nstest.h"
#include "runtime/task.h"
#include "types/wire/codec.h"
#include "build_paths.h"

namespace halvern::devzuzu {
namespace {

// Starts the program (through `wrap`, e.g. "ip netns exec ns") and waits
// for the region it writes once its listeners are up.
struct Program {
  std::unique_ptr<tlstest::CertDir> dir;
  nstest::Process proc;
  corvcfg::ZUZUNode node;

  // A new state directory unless one is given.
  static Result<Program> Start(std::vector<std::string> args, std::vector<std::string> wrap = {},
                               std::unique_ptr<tlstest::CertDir> state = nullptr) {
    Program p;
    if (state) {
      p.dir = std::move(state);
    } else {
      HV_ASSIGN_OR_RETURN(p.dir, tlstest::CertDir::Create());
    }
    std::filesystem::remove(p.dir->dir() + "/region.json");
    std::vector<std::string> argv = std::move(wrap);
    argv.insert(argv.end(), {DEVNET_ZUZU_PROGRAM, "--state-dir", p.dir->dir(), "--hostname", "relay.test",
                             "--tls-port", "0", "--http-port", "0", "--stun-port", "0"});
    argv.insert(argv.end(), args.begin(), args.end());
    HV_ASSIGN_OR_RETURN(p.proc, nstest::Process::Start(argv, {.stdout_path = p.dir->dir() + "/log"}));
    const std::string region_path = p.dir->dir() + "/region.json";
    // Readiness, not timing: the file appears once the listeners are up;
    // give up after a generous bound.
    for (int i = 0; i < 1000 && !std::filesystem::exists(region_path); i++) usleep(10000);
    corvcfg::ZUZURegion region;
    HV_RETURN_IF_ERROR(wire::Unmarshal(tlstest::ReadFile(region_path), &region));
    if (!region.Nodes || region.Nodes->empty()) return Error::New("region without nodes");
    p.node = *region.Nodes->front();
    return p;
  }
  std::string CA() const { return dir->Cert("ca"); }
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = nstest::Unavailable({"curl", "openssl", "turnutils_stunclient"});
    if (!why.empty()) GTEST_SKIP() << why;
    auto p = Program::Start({"--host", "known.test=192.0.2.7"});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    program_ = std::move(*p);
  }
  std::string URL(std::string_view path) const { return Sprintf("https://relay.test:%d%s", program_.node.ZUZUPort, path); }
  std::string Resolve() const { return Sprintf("relay.test:%d:127.0.0.1", program_.node.ZUZUPort); }

  Program program_;
};

TEST_F(ProgramTest, CurlGetsBothHTTPSPaths) {
  std::string out;
  ASSERT_FALSE(nstest::Run({"curl", "-sS", "--fail", "--cacert", program_.CA(), "--resolve", Resolve(), "-w",
                            "%{http_code}", URL("/zuzu/latency-check")},
                           &out));
  EXPECT_EQ(out, "200");
  // The names of its table and its own host name (with its addresses); no
  // other name is looked up.
  for (const auto& [q, want] : std::vector<std::pair<std::string, std::string>>{
           {"known.test", R"({"known.test":["192.0.2.7"]})"},
           {"relay.test", R"({"relay.test":["127.0.0.1"]})"},
           {"localhost", "{}"},
       }) {
    ASSERT_FALSE(nstest::Run({"curl", "-sS", "--fail", "--cacert", program_.CA(), "--resolve", Resolve(),
                              URL("/bootstrap-dns?q=" + q)},
                             &out));
    EXPECT_EQ(out, want);
  }
}

TEST_F(ProgramTest, OpenSSLSeesTLS13LeafThenMeta) {
  std::string out;
  ASSERT_FALSE(nstest::Run({"openssl", "s_client", "-connect", Sprintf("127.0.0.1:%d", program_.node.ZUZUPort),
                            "-servername", "relay.test", "-showcerts", "-verify_return_error", "-CAfile",
                            program_.CA()},
                           &out));
  EXPECT_NE(out.find("TLSv1.3"), std::string::npos) << out;
  const size_t leaf = out.find(" 0 s:CN = relay.test");
  const size_t meta = out.find(" 1 s:CN = zuzukey");
  EXPECT_NE(leaf, std::string::npos) << out;
  EXPECT_NE(meta, std::string::npos) << out;
  EXPECT_LT(leaf, meta);
  EXPECT_EQ(out.find(" 2 s:"), std::string::npos) << "only leaf and meta are sent";
}

TEST_F(ProgramTest, STUNClientGetsMappedAddress) {
  std::string out;
  ASSERT_FALSE(nstest::Run({"turnutils_stunclient", "-p", std::to_string(program_.node.STUNPort), "127.0.0.1"}, &out));
  EXPECT_NE(out.find("UDP reflexive addr: 127.0.0.1:"), std::string::npos) << out;
}

// Under a low open-file limit, a flood of half-open and silent connections
// well past it on both listeners leaves the program up, and once the flood
// ends each listener serves a new client within seconds. A thousand failed
// TLS handshakes then log a few lines with the count of the rest.
TEST(ProgramFloodTest, OutlastsAFloodPastItsOpenFileLimit) {
  const std::string why = nstest::Unavailable({"curl", "prlimit"});
  if (!why.empty()) GTEST_SKIP() << why;
  const uint16_t http_port = devnet::floodtest::FreePort();
  // The program logs to standard error; the log file takes both.
  auto p = Program::Start({"--http-port", std::to_string(http_port)},
                          {"sh", "-c", "exec \"$@\" 2>&1", "sh", "prlimit", "--nofile=512:512"});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  const uint16_t tls_port = static_cast<uint16_t>(p->node.ZUZUPort);
  auto served = [&](uint16_t port) {
    const bool tls = port == tls_port;
    std::string out;
    const std::string url = Sprintf("%s://relay.test:%d/zuzu/latency-check", tls ? "https" : "http", port);
    (void)nstest::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "--cacert", p->CA(),
                       "--resolve", Sprintf("relay.test:%d:127.0.0.1", port), url},
                      &out);
    return out != "000" && !out.empty();
  };
  ASSERT_TRUE(served(tls_port));
  ASSERT_TRUE(served(http_port));
  EXPECT_EQ(devnet::floodtest::UnservedAfterFlood({tls_port, http_port}, 1200, 2, served), std::vector<uint16_t>{});

  // Counted over the whole run: the flood's TLS connections failed too.
  devnet::floodtest::FailHandshakes(tls_port, 1000);
  const std::string log = tlstest::ReadFile(p->dir->dir() + "/log");
  const size_t lines = devnet::floodtest::CountLines(log, "TLS handshake");
  EXPECT_LE(lines, 6u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_GE(lines, 1u) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  EXPECT_TRUE(served(tls_port));
}

TEST(ProgramStateTest, RestartKeepsKeyAndPin) {
  auto first = Program::Start({});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const std::string pin = first->node.CertName;
  const std::string key = tlstest::ReadFile(first->dir->dir() + "/node.key");
  first->proc.Stop();
  auto second = Program::Start({}, {}, std::move(first->dir));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->node.CertName, pin);
  EXPECT_EQ(tlstest::ReadFile(second->dir->dir() + "/node.key"), key);
}

// A key or CA file that exists but cannot be read stops start-up with the
// real error, and the file is left as it was (never replaced by a new
// identity). Run as a user without root's overriding permissions.
TEST(ProgramStateTest, UnreadableKeyOrCAStopsStartUp) {
  std::vector<std::string> as_user;
  if (geteuid() == 0) as_user = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  std::string out;
  std::vector<std::string> probe = as_user;
  probe.push_back(DEVNET_ZUZU_PROGRAM);
  if (!nstest::Run(probe, &out) || out.find("--state-dir is required") == std::string::npos) {
    GTEST_SKIP() << "cannot run the program as a non-root user: " << out;
  }
  auto state = tlstest::CertDir::Create();
  ASSERT_TRUE(state.ok());
  const std::string dir = (*state)->dir();
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0) << strerror(errno);
  }
  auto first = Program::Start({}, as_user, std::move(*state));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  first->proc.Stop();

  for (const std::string name : {"node.key", "ca.key"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    const std::string before = tlstest::ReadFile(path);
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    std::vector<std::string> argv = as_user;
    argv.insert(argv.end(), {DEVNET_ZUZU_PROGRAM, "--state-dir", dir, "--hostname", "relay.test", "--tls-port", "0",
                             "--http-port", "0", "--stun-port", "0"});
    // The bound only guards against a program that goes on to serve.
    EXPECT_TRUE(nstest::Run(argv, &out, {.timeout_seconds = 30}));
    EXPECT_NE(out.find("devnet-zuzu: open " + path + ": Permission denied"), std::string::npos) << out;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0u);
    EXPECT_TRUE(tlstest::ReadFile(path) == before) << "the file was replaced";
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  }
}

TEST(ProgramFlagsTest, BadFlagsFail) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {DEVNET_ZUZU_PROGRAM},
           {DEVNET_ZUZU_PROGRAM, "--state-dir", "/nonexistent/x", "--bogus", "1"},
           {DEVNET_ZUZU_PROGRAM, "--state-dir", "/tmp", "--tls-port", "70000"},
           {DEVNET_ZUZU_PROGRAM, "--state-dir", "/tmp", "--host", "noequals"},
       }) {
    EXPECT_TRUE(nstest::Run(args)) << args.back();
  }
}

}  // namespace
}  // namespace halvern::devzuzu
