// System-TUN mode through the built daemon, as root runs it in a network
// and mount namespace of its own with a resolv.conf bind-mounted over the
// system's: a client of the group gets a TUN, its address and routes, and
// the DNS comes back byte for byte however the override ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/shared/helper_protocol.h"
#include "host/testing/temp_dir.h"
#include "platform/nstest/nstest.h"
#include "build_paths.h"

extern char** environ;

namespace velmora::helper::systun {
namespace {

namespace fs = std::filesystem;

constexpr gid_t kClientGroup = 64998;
constexpr uid_t kNobody = 65534;
const std::string kOriginal = "# the host's own\nnameserver 192.0.2.53\nsearch corp.example\n";

int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One call: the error's message, "" on success; *fd gets a descriptor sent.
std::string Call(int sock, Op op, nlohmann::json args, int* fd = nullptr) {
  if (SendMessage(sock, EncodeRequest(Request{1, op, std::move(args)}))) return "<send>";
  halvern::Result<Message> m = ReceiveMessage(sock);
  if (!m.ok()) return "<closed>";
  halvern::Result<Reply> r = DecodeReply(m->data);
  if (!r.ok()) return "<malformed>";
  if (fd != nullptr) *fd = m->fd;
  else if (m->fd >= 0) close(m->fd);
  return r->error ? r->error->message : "";
}

class SystemTunDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = halvern::nstest::Unavailable({"ip", "unshare", "nsenter", "mount"}); !why.empty()) {
      GTEST_SKIP() << why;
    }
    chmod(dir_.path().c_str(), 0755);
    std::ofstream(dir_ / "resolv.conf") << kOriginal;
  }
  void TearDown() override { Kill(SIGKILL); }

  // The daemon in new namespaces, with its resolv.conf over the system's.
  void Start() {
    const std::string script = "mount --make-rprivate / && mount --bind " + (dir_ / "resolv.conf").string() +
                               " /etc/resolv.conf && exec " + std::string(VELMORA_HELPER_BINARY) + " --listen " + Socket() +
                               " --socket-mode 0666 --group " + std::to_string(kClientGroup) + " --state-dir " +
                               (dir_ / "state").string() + " 2>>" + (dir_ / "stderr").string();
    std::vector<std::string> args = {"/usr/bin/unshare", "-n", "-m", "/bin/sh", "-c", script};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // Far beyond what a start needs; only a hang guard.
    for (int i = 0; i < 3000; i++) {
      const int fd = Connect(Socket());
      if (fd >= 0) return (void)close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "no socket; " << hosttest::ReadFile(dir_ / "stderr");
  }
  int Kill(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Socket() const { return (dir_ / "helper.sock").string(); }
  std::string Resolv() const { return hosttest::ReadFile(dir_ / "resolv.conf"); }
  std::string Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"nsenter", "-t", std::to_string(pid_), "-n", "ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    halvern::Error err = halvern::nstest::Run(argv, &out);
    return err ? err.Message() : out;
  }

  // A client of the group that opens a TUN, gives it its address and
  // routes, reports the device's name and keeps it until told to let go.
  struct Client {
    pid_t pid = -1;
    int report = -1, release = -1;
    std::string device;
  };
  Client OpenClient() {
    int up[2], down[2];
    EXPECT_EQ(pipe(up), 0);
    EXPECT_EQ(pipe(down), 0);
    const std::string sock = Socket();
    Client c;
    c.pid = fork();
    if (c.pid == 0) {
      const gid_t groups[] = {kClientGroup};
      if (setgroups(1, groups) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0) {
        _exit(100);
      }
      const int s = Connect(sock);
      int tun = -1;
      std::string line = Call(s, Op::kOpenTun, {{"mtu", 1280}}, &tun);
      struct ifreq ifr {};
      if (line.empty() && ioctl(tun, TUNGETIFF, &ifr) != 0) line = "no TUNGETIFF";
      const std::string dev = ifr.ifr_name;
      if (line.empty()) {
        line = Call(s, Op::kAssignAddress, {{"interfaceName", dev}, {"address", "100.64.0.5"}, {"prefixLen", 32}});
      }
      if (line.empty()) {
        line = Call(s, Op::kAddCorvnetRoutes,
                    {{"interfaceName", dev}, {"prefixes", {"100.64.0.0/10", "fd7a:115c:a1e0::/48"}}});
      }
      if (line.empty()) line = Call(s, Op::kAssignAddress, {{"interfaceName", "lo"}, {"address", "100.64.0.9"},
                                                             {"prefixLen", 32}});
      line = (line == "assignAddress refused non-utun interface lo" ? dev : "error: " + line) + "\n";
      (void)!write(up[1], line.data(), line.size());
      char b;
      (void)!read(down[0], &b, 1);
      close(tun);
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    c.report = up[0];
    c.release = down[1];
    char buf[64] = {};
    const ssize_t n = read(c.report, buf, sizeof buf - 1);
    c.device = n > 0 ? std::string(buf, static_cast<size_t>(n) - 1) : "<none>";
    return c;
  }
  // Lets the client close its descriptor and end.
  void Release(Client& c) {
    (void)!write(c.release, "x", 1);
    waitpid(c.pid, nullptr, 0);
    close(c.report);
    close(c.release);
  }
  // Waits (a hang guard) until the file is back.
  bool ResolvBecomes(const std::string& want) {
    for (int i = 0; i < 1000 && Resolv() != want; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Resolv() == want;
  }

  hosttest::TempDir dir_{"systun"};
  pid_t pid_ = -1;
};

TEST_F(SystemTunDaemon, TheClientsDeviceGetsRoutesAndDnsUntilTheDescriptorCloses) {
  Start();
  Client c = OpenClient();
  ASSERT_EQ(c.device.rfind("velmora", 0), 0u) << c.device << hosttest::ReadFile(dir_ / "stderr");
  EXPECT_NE(Ip({"-o", "link", "show", "dev", c.device}).find(" mtu 1280 "), std::string::npos);
  const std::string routes = Ip({"route", "show", "proto", "77"}) + Ip({"-6", "route", "show", "proto", "77"});
  EXPECT_NE(routes.find("100.64.0.0/10 dev " + c.device), std::string::npos) << routes;
  EXPECT_NE(routes.find("fd7a:115c:a1e0::/48 dev " + c.device), std::string::npos) << routes;
  EXPECT_NE(Resolv().find("nameserver 100.100.100.100\n"), std::string::npos) << Resolv();
  EXPECT_NE(Resolv().find("search corp.example\n"), std::string::npos);
  Release(c);
  EXPECT_TRUE(ResolvBecomes(kOriginal)) << Resolv();
}

TEST_F(SystemTunDaemon, ATerminationOrACrashPutsTheDnsBack) {
  Start();
  Client c = OpenClient();
  ASSERT_EQ(c.device.rfind("velmora", 0), 0u) << c.device;
  ASSERT_NE(Resolv(), kOriginal);
  EXPECT_EQ(Kill(SIGTERM), 0);
  EXPECT_EQ(Resolv(), kOriginal);
  Release(c);

  Start();
  c = OpenClient();
  ASSERT_NE(Resolv(), kOriginal);
  Kill(SIGKILL);
  EXPECT_NE(Resolv(), kOriginal) << "nothing ran";
  Release(c);
  // The next start replays the state file it wrote ahead, before it serves
  // (its socket listens, and takes connections, a moment earlier).
  Start();
  EXPECT_TRUE(ResolvBecomes(kOriginal)) << Resolv();
  const fs::path state = dir_ / "state" / "saved-dns.json";
  for (int i = 0; i < 1000 && fs::exists(state); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(state));
}

}  // namespace
}  // namespace velmora::helper::systun
