// The devnet-control program on loopback: curl for the key and the admin
// API, the Noise HTTP/2 client for a registration, and a restart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "base/basetest/temp_dir.h"
#include "base/sprintf.h"
#include "control/qv2021/client.h"
#include "corvcfg/register.h"
#include "devnet/connserve/flood_test_util.h"
#include "devnet/control/program_test_util.h"
#include "gtest/gtest.h"
#include "net/httpclient/message.h"
#include "net/netmon/monitor.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "platform/nstest/nstest.h"
#include "types/wire/codec.h"
#include "types/wire/json.h"
#include "build_paths.h"

namespace halvern::devcontrol {
namespace {

TEST(DevControlProgram, KeysNodesAndAddressesSurviveARestart) {
  const std::string why = nstest::Unavailable({"curl"});
  if (!why.empty()) GTEST_SKIP() << why;
  const basetest::TempDir state("devcontrol-prog");
  const std::string dir = state.str();
  Result<ControlProgram> p = ControlProgram::Start(dir);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(std::filesystem::status(dir + "/admin.token").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The key over TLS, trusting only the devnet CA. The name is pinned to the
  // listener's address: "localhost" also means ::1, where another process
  // may hold the same port number.
  const std::string tls_port = p->https.substr(p->https.rfind(':') + 1);
  std::string keys;
  ASSERT_FALSE(nstest::Run({"curl", "-sS", "--fail", "--cacert", dir + "/ca.pem", "--resolve",
                            "localhost:" + tls_port + ":" + p->https.substr(0, p->https.rfind(':')),
                            "https://localhost:" + tls_port + "/key?v=148"},
                           &keys))
      << keys;
  ASSERT_TRUE(keys.starts_with(R"({"legacyPublicKey":"mkey:)")) << keys;

  // Ping sinks.
  for (const std::vector<std::string>& how : {std::vector<std::string>{"-I"}, std::vector<std::string>{"-d", "x"}}) {
    std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}"};
    argv.insert(argv.end(), how.begin(), how.end());
    argv.push_back("http://" + p->http + "/ping/abc");
    std::string code;
    ASSERT_FALSE(nstest::Run(argv, &code));
    EXPECT_EQ(code, "200");
  }

  // No admin call without the token, or with another one.
  EXPECT_EQ(p->Admin("GET", "/admin/nodes", "", ""), R"({"error":"missing or wrong admin token"}401)");
  EXPECT_TRUE(p->Admin("GET", "/admin/nodes", "", std::string(64, 'a')).ends_with("401"));
  EXPECT_TRUE(p->Admin("POST", "/admin/authkeys", R"({"user":"x@devnet"})", "").ends_with("401"));
  const std::string made = p->Admin("POST", "/admin/authkeys", R"({"user":"alice@devnet","preauthorized":true})",
                                    p->Token());
  ASSERT_TRUE(made.ends_with("200")) << made;
  std::map<std::string, std::string> ak;
  ASSERT_FALSE(wire::Unmarshal(made.substr(0, made.size() - 3), &ak));

  const key::MachinePrivate m = key::NewMachine();
  const key::NodePrivate n = key::NewNode();
  corvcfg::RegisterResponse r = RegisterThrough("http://" + p->http, keys, m, n, ak["key"]);
  ASSERT_TRUE(r.Error.empty()) << r.Error;
  const std::string nodes_before = p->Admin("GET", "/admin/nodes", "", p->Token());
  ASSERT_NE(nodes_before.find(n.Public().String()), std::string::npos) << nodes_before;

  // SIGTERM ends it cleanly.
  ASSERT_EQ(kill(p->proc.pid(), SIGTERM), 0);
  EXPECT_EQ(p->proc.Wait(30), 0);

  Result<ControlProgram> q = ControlProgram::Start(dir);
  ASSERT_TRUE(q.ok()) << q.error().Message();
  std::string keys2;
  ASSERT_FALSE(nstest::Run({"curl", "-sS", "--fail", "http://" + q->http + "/key?v=148"}, &keys2));
  EXPECT_EQ(keys2, keys);
  const std::string nodes_after = q->Admin("GET", "/admin/nodes", "", q->Token());
  // Same node, addresses and key; it registered once, and the single-use
  // key is spent.
  EXPECT_EQ(nodes_after.substr(0, nodes_after.find("\"online\"")), nodes_before.substr(0, nodes_before.find("\"online\"")));
  EXPECT_TRUE(RegisterThrough("http://" + q->http, keys2, m, n, "").Error.empty());
  EXPECT_EQ(RegisterThrough("http://" + q->http, keys2, key::NewMachine(), key::NewNode(), ak["key"]).Error,
            "auth key already used");
  // The sqlite3 tool reads the node from the file.
  if (nstest::Unavailable({"sqlite3"}).empty()) {
    std::string rows;
    ASSERT_FALSE(nstest::Run({"sqlite3", "-readonly", dir + "/control.db", "SELECT node_key FROM nodes"}, &rows));
    EXPECT_NE(rows.find(n.Public().String()), std::string::npos) << rows;
  }
  // The log never shows the auth key.
  EXPECT_EQ(tlstest::ReadFile(dir + "/log").find(ak["key"]), std::string::npos);
}

// Waits until the log holds `text`.
bool LogShows(const std::string& dir, const std::string& text) {
  for (int i = 0; i < 1000; i++) {
    if (tlstest::ReadFile(dir + "/log").find(text) != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

TEST(DevControlProgram, SIGHUPReloadsThePolicyAndABadFileKeepsTheOld) {
  const basetest::TempDir state("devcontrol-prog");
  const std::string dir = state.str();
  const std::string policy = dir + "/policy.json";
  std::ofstream(policy) << R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["*:*"]}]})";
  Result<ControlProgram> p = ControlProgram::Start(dir, {"--policy", policy});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  std::ofstream(policy) << R"({"acls": [{"action": "accept", "src": ["*"]},)";
  ASSERT_EQ(kill(p->proc.pid(), SIGHUP), 0);
  EXPECT_TRUE(LogShows(dir, "policy reload failed, keeping the old one"));
  std::ofstream(policy) << R"({"acls": []})";
  ASSERT_EQ(kill(p->proc.pid(), SIGHUP), 0);
  EXPECT_TRUE(LogShows(dir, "policy reloaded"));
  // A bad policy at start is an error, not a server that allows all.
  ASSERT_EQ(kill(p->proc.pid(), SIGTERM), 0);
  EXPECT_EQ(p->proc.Wait(30), 0);
  std::ofstream(policy) << "{";
  std::string out;
  EXPECT_TRUE(nstest::Run({DEVNET_CONTROL_PROGRAM, "--state-dir", dir, "--policy", policy, "--http-port", "0",
                           "--tls-port", "0", "--admin-port", "0"},
                          &out));
}

// Every flag with its default in --help; a bad value ends the program with
// status 2 naming the flag; "--flag=value" is read like "--flag value".
TEST(DevControlProgram, CommandLine) {
  std::string help;
  ASSERT_FALSE(nstest::Run({kControlProgramPath, "--help"}, &help)) << help;
  for (const char* want :
       {"--state-dir DIR REQUIRED", "--addr IP", "binds (default: 127.0.0.1)", "--hostname NAME",
        "certificate (default: localhost)", "--http-port N", "off (default: 8080)", "--tls-port N",
        "off (default: 8443)", "--admin-port N", "off (default: 8081)", "--public-url URL",
        "(default: http://ADDR:HTTP-PORT)", "--keepalive DUR", "keep-alive (default: 1m0s)", "--auto-approve USER",
        "--require-machine-auth", "--ephemeral-timeout DUR", "never) (default: 0s)", "--batch DUR",
        "together (default: 50ms)", "--delta-style patch|full", "nodes (default: patch)", "--dns-suffix SUFFIX",
        "(default: devnet.corvnet.invalid)", "--zuzu-region FILE", "(repeatable)", "--challtestsrv URL",
        "--policy FILE", "--script FILE", "--no-early-payload", "--version"}) {
    EXPECT_NE(help.find(want), std::string::npos) << want << " in\n" << help;
  }
  std::string version;
  ASSERT_FALSE(nstest::Run({kControlProgramPath, "--version"}, &version)) << version;
  EXPECT_TRUE(version.starts_with("devnet-control ")) << version;

  const basetest::TempDir state("devcontrol-prog");
  const std::string dir = state.str();
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"--http-port", "x"}, R"(--http-port: want a whole number from -1 to 65535, got "x")"},
      {{"--tls-port=70000"}, R"(--tls-port: want a whole number from -1 to 65535, got "70000")"},
      {{"--admin-port", "010x"}, "--admin-port: want a whole number"},
      {{"--keepalive", "0s"}, R"(--keepalive: must be positive, got "0s")"},
      {{"--batch", "-1s"}, R"(--batch: negative "-1s")"},
      {{"--ephemeral-timeout", "soon"}, "--ephemeral-timeout: "},
      {{"--delta-style", "half"}, R"(--delta-style: want patch or full, got "half")"},
      {{"--addr", "1.2.3"}, "--addr: "},
      {{"--challtestsrv", "http://x'y"}, "--challtestsrv: quote in URL"},
      {{"--frob", "1"}, "unknown flag --frob"},
      {{"--policy"}, "--policy"},
  };
  for (const auto& [args, want] : bad) {
    std::vector<std::string> argv = {kControlProgramPath, "--state-dir", dir};
    argv.insert(argv.end(), args.begin(), args.end());
    const Error err = nstest::Run(argv);
    EXPECT_NE(err.Message().find("exit status 2: devnet-control: " + want), std::string::npos) << err.Message();
  }
  EXPECT_NE(nstest::Run({kControlProgramPath}).Message().find("exit status 2: devnet-control: --state-dir is required"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir + "/control.db")) << "a usage error made the state";

  Result<ControlProgram> p = ControlProgram::Start(dir, {"--public-url=http://control.test:1", "--keepalive=30s"});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  std::map<std::string, std::string> listen;
  ASSERT_FALSE(wire::Unmarshal(tlstest::ReadFile(dir + "/listen.json"), &listen));
  EXPECT_EQ(listen["publicURL"], "http://control.test:1");
}

// The threads of process pid; -1 when it is gone.
int ThreadsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// A TCP connection to `to` ("127.0.0.1:port"); -1 on failure.
int ConnectTo(const std::string& to) {
  const netip::AddrPort ap = netip::MustParseAddrPort(to);
  return nstest::ConnectTCP4("", ap.addr().String(), ap.port());
}

// Under a thread cap just above what the program runs with, a flood of
// connections is refused while the program lives on, and serves the next
// honest request once the flood is over. The program runs as a user of its
// own, so that its threads are the only ones the cap counts.
TEST(DevControlProgram, AFloodUnderAThreadCapIsRefusedAndTheProgramLivesOn) {
  const std::string why = nstest::Unavailable({"curl", "setpriv", "prlimit"});
  if (!why.empty()) GTEST_SKIP() << why;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as a user of its own";
  const basetest::TempDir state("devcontrol-prog");
  const std::string dir = state.str();
  // No other process has this user: unique to this run.
  const uid_t uid = 200000 + static_cast<uid_t>(getpid() % 100000);
  ASSERT_EQ(chown(dir.c_str(), uid, uid), 0);
  const std::string id = std::to_string(uid);
  const std::vector<std::string> as_user = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  // The threads it runs with once its timers have fired (their worker
  // stays while they tick each second), from a first start; the cap is set
  // before the second (lowering one's own needs no privilege).
  int baseline = 0;
  {
    Result<ControlProgram> first = ControlProgram::Start(dir, {}, as_user);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    sleep(3);
    baseline = ThreadsOf(first->proc.pid());
    ASSERT_GT(baseline, 0);
    ASSERT_EQ(kill(first->proc.pid(), SIGTERM), 0);
    ASSERT_EQ(first->proc.Wait(30), 0);
  }
  constexpr int kSpare = 16;
  const std::string cap = std::to_string(baseline + kSpare);
  std::vector<std::string> capped = {"prlimit", "--nproc=" + cap + ":" + cap};
  capped.insert(capped.end(), as_user.begin(), as_user.end());
  Result<ControlProgram> p = ControlProgram::Start(dir, {}, capped);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  const pid_t pid = p->proc.pid();
  for (int i = 0; i < 3000 && ThreadsOf(pid) < baseline; i++) usleep(10000);

  constexpr int kFlood = 2000;
  std::vector<int> flood;
  for (int i = 0; i < kFlood; i++) {
    const int fd = ConnectTo(p->http);
    ASSERT_GE(fd, 0) << "connection " << i;
    flood.push_back(fd);
  }
  // Refused ones are closed at once; the rest are held open, each by a task.
  int refused = 0;
  for (int fd : flood) {
    const timeval tv{.tv_sec = 0, .tv_usec = 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    refused += recv(fd, &c, 1, 0) == 0;
  }
  std::printf("thread cap %s (%d at the start): %d of %d connections refused, %d threads\n", cap.c_str(), baseline,
              refused, kFlood, ThreadsOf(pid));
  EXPECT_GE(refused, kFlood - kSpare);
  ASSERT_EQ(ThreadsOf(pid) > 0 ? 0 : -1, 0) << "the program ended: " << tlstest::ReadFile(dir + "/log");
  for (int fd : flood) close(fd);
  for (int i = 0; i < 3000 && ThreadsOf(pid) > baseline + 2; i++) usleep(10000);

  std::string keys;
  EXPECT_FALSE(nstest::Run({"curl", "-sS", "--fail", "--max-time", "30", "http://" + p->http + "/key?v=148"}, &keys))
      << keys;
  EXPECT_TRUE(keys.starts_with(R"({"legacyPublicKey":"mkey:)")) << keys;
  EXPECT_TRUE(RegisterThrough("http://" + p->http, keys, key::NewMachine(), key::NewNode(), "").Error.empty());
  EXPECT_NE(tlstest::ReadFile(dir + "/log").find("devnet-control: refused a connection from 127.0.0.1"),
            std::string::npos);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(p->proc.Wait(30), 0) << tlstest::ReadFile(dir + "/log");
}

// Under a low open-file limit, a flood of half-open and silent connections
// well past it on all three listeners leaves the program up, and once the
// flood ends each serves a new client within seconds. A thousand failed TLS
// handshakes then log a few lines with the count of the rest.
TEST(DevControlProgram, OutlastsAFloodPastItsOpenFileLimit) {
  const std::string why = nstest::Unavailable({"curl", "prlimit"});
  if (!why.empty()) GTEST_SKIP() << why;
  const basetest::TempDir state("devcontrol-prog");
  const std::string dir = state.str();
  Result<ControlProgram> p = ControlProgram::Start(dir, {}, {"prlimit", "--nofile=512:512"});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  const uint16_t http = netip::MustParseAddrPort(p->http).port();
  const uint16_t https = netip::MustParseAddrPort(p->https).port();
  const uint16_t admin = netip::MustParseAddrPort(p->admin).port();
  auto served = [&](uint16_t port) {
    const std::string url = port == https ? "https://" + p->https + "/key?v=148"
                            : port == http ? "http://" + p->http + "/key?v=148"
                                           : "http://" + p->admin + "/";
    std::string out;
    (void)nstest::Run({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", url}, &out);
    return out != "000" && !out.empty();
  };
  for (uint16_t port : {http, https, admin}) ASSERT_TRUE(served(port)) << port;
  EXPECT_EQ(devnet::floodtest::UnservedAfterFlood({http, https, admin}, 1000, 2, served), std::vector<uint16_t>{});

  // Counted over the whole run: the flood's TLS connections failed too.
  devnet::floodtest::FailHandshakes(https, 1000);
  const std::string log = tlstest::ReadFile(dir + "/log");
  const size_t lines = devnet::floodtest::CountLines(log, "TLS handshake");
  EXPECT_LE(lines, 6u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_GE(lines, 1u) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  EXPECT_TRUE(served(https));
  ASSERT_EQ(kill(p->proc.pid(), SIGTERM), 0);
  EXPECT_EQ(p->proc.Wait(30), 0) << log;
}

}  // namespace
}  // namespace halvern::devcontrol
