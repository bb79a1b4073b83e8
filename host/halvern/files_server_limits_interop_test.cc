// The remote files server of velmora-host under the common desktop limits
// (`prlimit --as=3GiB --nofile=1024`), on a devnet of three nodes with
// kernel TUNs: a hostile node floods it with our own SSH client, through
// its TUN and the mesh, with sessions that ask for oversized environment
// pairs and never start, and with open files; the process stays alive and
// within its budgets, and an honest node's get succeeds meanwhile.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/basetest/sanitizers.h"
#include "base/sprintf.h"
#include "host/halvern/host_node_test_util.h"
#include "net/netio/socket.h"
#include "net/netip/netip.h"
#include "platform/nstest/nstest.h"
#include "platform/sftp/client.h"
#include "platform/ssh/client.h"
#include "platform/ssh/wire.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "build_paths.h"

namespace velmora::fslimits {
namespace {

namespace devnettest = halvern::devnettest;
namespace nstest = halvern::nstest;
namespace ssh = halvern::ssh;
namespace sftp = halvern::sftp;
using halvern::Error;
using halvern::Result;

// A sanitizer's velmora-host reserves more address space than the limit
// leaves.
constexpr bool kSanitized = HALVERN_SANITIZED;

constexpr size_t kDescriptors = 1024;
constexpr size_t kAddressSpace = size_t{3} << 30;
// glibc gives each of up to eight threads per core a heap arena of its own
// and reserves 64 MiB of address space for each, which alone passes the
// limit on a machine of many cores before the program has done anything;
// two arenas keep the reservation to what a small desktop's glibc makes.
const std::vector<std::string> kDesktopLimits = {"prlimit", "--as=" + std::to_string(kAddressSpace),
                                                 "--nofile=" + std::to_string(kDescriptors), "env",
                                                 "MALLOC_ARENA_MAX=2"};
constexpr uint16_t kFilesPort = 41643;
// Guards against hangs only.
constexpr auto kGetWait = std::chrono::seconds(60);

struct Usage {
  size_t address_space = 0, resident = 0;  // bytes
  size_t descriptors = 0;
};

Usage UsageOf(pid_t pid) {
  Usage u;
  long pages = 0, resident = 0;
  std::ifstream(halvern::Sprintf("/proc/%d/statm", pid)) >> pages >> resident;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  u.address_space = static_cast<size_t>(pages) * page;
  u.resident = static_cast<size_t>(resident) * page;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(halvern::Sprintf("/proc/%d/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++u.descriptors;
  }
  return u;
}

// A server that ended sends nothing more through the mesh, not even a
// reset: a connection to it probes an idle peer and gives up on one that
// leaves it unanswered, so that such a server fails the test instead of
// hanging it.
Error GiveUpOnASilentPeer(int fd) {
  const int on = 1, idle = 10, interval = 5;
  const unsigned unanswered_ms = 30000;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unanswered_ms, sizeof unanswered_ms) != 0) {
    return Error::New("setsockopt failed");
  }
  return Error();
}

// Our SSH client on the files server at ip, from the calling thread's
// namespace.
Result<std::unique_ptr<ssh::Client>> DialFiles(const std::string& ip) {
  ssh::ClientHandshakeConfig cfg;
  cfg.user = "velmora";
  cfg.check_host_key = [](const halvern::netio::Addr&, ssh::ByteView) { return Error(); };
  HV_ASSIGN_OR_RETURN(halvern::netip::Addr addr, halvern::netip::ParseAddr(ip));
  auto [ctx, cancel] = halvern::WithTimeout(halvern::Background(), 30 * halvern::kSecond);
  Result<std::shared_ptr<halvern::netio::Conn>> conn = halvern::netio::DialTCP(
      ctx, halvern::netip::AddrPort(addr, kFilesPort),
      [](std::string_view, std::string_view, int fd) { return GiveUpOnASilentPeer(fd); });
  cancel();
  if (!conn.ok()) return conn.error();
  return ssh::NewClient(std::move(*conn), cfg);
}

// One more SFTP session on a connection; it lasts as long as its channel.
struct SftpSession {
  std::unique_ptr<ssh::ClientSession> channel;
  std::shared_ptr<sftp::Client> sftp;
};
Result<SftpSession> OpenSftp(ssh::Client& c) {
  SftpSession out;
  HV_ASSIGN_OR_RETURN(out.channel, c.NewSession());
  HV_RETURN_IF_ERROR(out.channel->RequestSubsystem("sftp"));
  HV_ASSIGN_OR_RETURN(out.sftp, sftp::Client::Start(out.channel->DataStream()));
  return out;
}

// What a hostile node holds open on the server.
struct Flood {
  std::vector<std::unique_ptr<ssh::Client>> connections;
  std::vector<std::unique_ptr<ssh::ClientSession>> waiting;
  std::vector<SftpSession> sessions;
  std::vector<std::unique_ptr<sftp::File>> open;
  size_t env_taken = 0, env_refused = 0;
  Error refused_open;
};

// Connections whose nine sessions each ask for 128 environment pairs of
// 250 KiB and never start (282 MiB a connection, were they held: more than
// the address-space limit leaves for all of them), then connections whose
// ten SFTP sessions open `path` until refused. Dialled one by one: a node
// has only a few handshakes at a time.
constexpr int kEnvConnections = 8;
Error FloodFrom(const std::string& ip, const std::string& path, Flood& f) {
  for (int i = 0; i < kEnvConnections; ++i) {
    HV_ASSIGN_OR_RETURN(std::unique_ptr<ssh::Client> c, DialFiles(ip));
    f.connections.push_back(std::move(c));
  }
  std::vector<std::vector<std::unique_ptr<ssh::ClientSession>>> env_sessions(kEnvConnections);
  std::atomic<size_t> taken{0}, refused{0};
  halvern::TaskGroup g;
  for (int i = 0; i < kEnvConnections; ++i) {
    g.Go("env-flooder", [&, i] {
      const std::string value(250 * 1024, 'e');
      for (int k = 0; k < 9; ++k) {
        Result<std::unique_ptr<ssh::ClientSession>> s = f.connections[i]->NewSession();
        if (!s.ok()) break;
        for (int e = 0; e < 128; ++e) ((*s)->Setenv("E" + std::to_string(e), value) ? refused : taken)++;
        env_sessions[i].push_back(std::move(*s));
      }
    });
  }
  g.Wait();
  f.env_taken = taken;
  f.env_refused = refused;
  for (auto& mine : env_sessions) {
    for (auto& s : mine) f.waiting.push_back(std::move(s));
  }
  for (int conn = 0; conn < 3; ++conn) {
    HV_ASSIGN_OR_RETURN(std::unique_ptr<ssh::Client> c, DialFiles(ip));
    f.refused_open = Error();
    for (int k = 0; k < 10 && !f.refused_open; ++k) {
      HV_ASSIGN_OR_RETURN(SftpSession s, OpenSftp(*c));
      for (int i = 0; i < 101 && !f.refused_open; ++i) {
        Result<std::unique_ptr<sftp::File>> file = s.sftp->Open(path);
        if (file.ok()) {
          f.open.push_back(std::move(*file));
        } else {
          f.refused_open = file.error();
        }
      }
      f.sessions.push_back(std::move(s));
    }
    f.connections.push_back(std::move(c));
    if (!f.refused_open) return halvern::Errorf("connection %d took every open", conn);
  }
  return Error();
}

// Whether `node` fetched `remote` of the server at `ip` into a file of its
// own with `want` in it, through its own remote-files client.
bool HonestGet(const hosttest::HostNode& node, const std::string& ip, const std::string& remote,
               const std::string& want) {
  static int n = 0;
  const std::string local = node.dir() + "/got-" + std::to_string(++n);
  node.Command("sftp get " + ip + " " + remote + " " + local);
  return devnettest::WaitUntil([&] { return devnettest::ReadFile(local) == want; }, kGetWait);
}

TEST(FilesServerUnderDesktopLimits, AHostileNodesFloodsLeaveItAliveAndAnHonestNodesGetSucceeds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (kSanitized) GTEST_SKIP() << "a sanitizer's program does not fit the address-space limit";
  if (const std::string why = nstest::Unavailable({"ip", "prlimit"}); !why.empty()) GTEST_SKIP() << why;
  Result<std::unique_ptr<hosttest::Devnet>> net = hosttest::Devnet::Start(
      "fs-limits", "10.75.0", {DEVNET_CONTROL_PROGRAM, DEVNET_ZUZU_PROGRAM, VELMORA_HOST_PROGRAM});
  ASSERT_TRUE(net.ok()) << net.error().Message();
  Result<hosttest::HostNode*> server = (*net)->AddNode("files", 2, kDesktopLimits);
  ASSERT_TRUE(server.ok()) << server.error().Message();
  Result<hosttest::HostNode*> hostile = (*net)->AddNode("hostile", 3);
  ASSERT_TRUE(hostile.ok()) << hostile.error().Message();
  Result<hosttest::HostNode*> honest = (*net)->AddNode("honest", 4);
  ASSERT_TRUE(honest.ok()) << honest.error().Message();
  const hosttest::HostNode& srv = **server;

  const std::string root = srv.dir() + "/shared", file = root + "/f";
  std::filesystem::create_directories(root);
  std::ofstream(file) << "data\n";
  srv.Command("sftp on " + root);
  ASSERT_TRUE(HonestGet(**honest, srv.ip(), file, "data\n")) << "no get before the flood: " << srv.Log();
  const Usage before = UsageOf(srv.pid());

  Flood flood;
  Error flooded;
  ASSERT_FALSE((*hostile)->Reach([&] { flooded = FloodFrom(srv.ip(), file, flood); }));
  ASSERT_TRUE(hosttest::Alive(srv.pid())) << "the server ended during the floods (" << flooded.Message()
                                           << "): " << srv.Log();
  ASSERT_FALSE(flooded) << flooded.Message() << "\n" << srv.Log();
  std::printf("environment pairs: %zu taken, %zu refused; %zu files open over %zu connections\n", flood.env_taken,
              flood.env_refused, flood.open.size(), flood.connections.size());
  EXPECT_EQ(flood.env_taken, 0u) << "a pair of 250 KiB is past a channel's budget";
  EXPECT_EQ(flood.env_refused, size_t{kEnvConnections} * 9 * 128) << "every session opened and was answered";
  EXPECT_NE(flood.refused_open.Message().find("too many files open for this caller"), std::string::npos)
      << flood.refused_open.Message();
  // The process's handles are half its descriptors; a node gets a quarter.
  EXPECT_LE(flood.open.size(), kDescriptors / 2 / 4);

  EXPECT_TRUE(HonestGet(**honest, srv.ip(), file, "data\n")) << "no get during the flood: " << srv.Log();

  const Usage during = UsageOf(srv.pid());
  const size_t grown = during.resident > before.resident ? during.resident - before.resident : 0;
  // What the SSH servers may hold, and room for the connections themselves.
  const size_t bound = ssh::kMaxProcessHeld + (64u << 20);
  std::printf("velmora-host: %zu MiB resident above its baseline of %zu MiB (bound %zu MiB), %zu descriptors "
              "(%zu before) of %zu, %zu MiB of address space of %zu\n",
              grown >> 20, before.resident >> 20, bound >> 20, during.descriptors, before.descriptors, kDescriptors,
              during.address_space >> 20, kAddressSpace >> 20);
  EXPECT_LT(grown, bound);
  // The files server's handles are half the descriptors; the rest stays for
  // the program's own.
  EXPECT_LT(during.descriptors, before.descriptors + kDescriptors / 2);
  EXPECT_TRUE(hosttest::Alive(srv.pid()));
}

}  // namespace
}  // namespace velmora::fslimits
