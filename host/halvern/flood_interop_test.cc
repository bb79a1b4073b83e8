// The app's listeners under a flood past their process's open-file limit:
// one table, a row per listener. Each program runs under
// `prlimit --nofile=512`, started once for its rows; a row floods its
// listener with half-open and silent connections well past the limit, and
// checks that the program stays up and serves a new client within seconds
// of the flood ending.
//
//   velmora-host  with a kernel TUN in a namespace of its own, joined to
//                 devnet-control and devnet-zuzu: its stack's listeners,
//                 flooded from inside that namespace through the TUN at the
//                 service address, and its peer API, flooded from a second
//                 node at the host's mesh address
//   velmora-helper  on a socket in a folder of the test
//
// No row for serve (nothing velmora-host offers sets a serve
// configuration), the desk listeners (velmora-host registers no capturer,
// and a desk host does not start without one) or a local API socket (the
// engine serves its local API in process, on no socket); devnet-deskrelay
// serves UDP only.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/basetest/temp_dir.h"
#include "devnet/connserve/flood_test_util.h"
#include "devnettest/devnet.h"
#include "host/halvern/host_node_test_util.h"
#include "host/shared/helper_protocol.h"
#include "platform/nstest/nstest.h"
#include "build_paths.h"

namespace velmora::listenerflood {
namespace {

namespace nstest = halvern::nstest;
namespace devnettest = halvern::devnettest;
namespace floodtest = halvern::devnet::floodtest;
using floodtest::FloodTarget;

const std::vector<std::string> kLowLimit = {"prlimit", "--nofile=512:512"};
// Past the limit by far on every listener.
constexpr int kFlood = 1000;
using hosttest::kStartWait;

// The stack's listeners are reached through the TUN at the service address.
constexpr const char* kServiceIP = "100.100.100.100";
// The local proxy listens on a kernel socket.
constexpr const char* kProxyAt = "127.0.0.1";
constexpr uint16_t kProxyPort = 18080;

// A program the rows flood: where its connections are made, and its log.
class Program {
 public:
  virtual ~Program() = default;
  // Runs fn where the program's listeners are reached.
  virtual halvern::Error Reach(const std::function<void()>& fn) const = 0;
  virtual pid_t pid() const = 0;
  virtual std::string Log() const = 0;
};

// velmora-host with a kernel TUN, its mesh servers switched on, and a
// second node beside it, from which the rows reach what only other devices
// reach (the peer API).
class FloodedHost {
 public:
  static halvern::Result<std::unique_ptr<FloodedHost>> Start() {
    std::unique_ptr<FloodedHost> h(new FloodedHost());
    HV_ASSIGN_OR_RETURN(h->net_, hosttest::Devnet::Start("flood-host", "10.73.0",
                                                         {DEVNET_CONTROL_PROGRAM, DEVNET_ZUZU_PROGRAM,
                                                          VELMORA_HOST_PROGRAM}));
    HV_ASSIGN_OR_RETURN(h->node_, h->net_->AddNode("flooded", 2, kLowLimit));
    HV_ASSIGN_OR_RETURN(h->neighbour_, h->net_->AddNode("neighbour", 3));
    h->node_->Command("exec on");
    h->node_->Command("sftp on");
    h->node_->Command("proxy start http " + std::string(kProxyAt) + ":" + std::to_string(kProxyPort));
    return h;
  }
  const hosttest::HostNode& node() const { return *node_; }
  const hosttest::HostNode& neighbour() const { return *neighbour_; }

 private:
  FloodedHost() = default;
  std::unique_ptr<hosttest::Devnet> net_;
  hosttest::HostNode* node_ = nullptr;
  hosttest::HostNode* neighbour_ = nullptr;
};

// The flooded host's listeners, reached from `from` (the host's own
// namespace, or its neighbour's).
class HostListeners : public Program {
 public:
  HostListeners(std::shared_ptr<FloodedHost> host, const hosttest::HostNode& from)
      : host_(std::move(host)), from_(from) {}
  halvern::Error Reach(const std::function<void()>& fn) const override { return from_.Reach(fn); }
  pid_t pid() const override { return host_->node().pid(); }
  std::string Log() const override { return host_->node().Log(); }
  const FloodedHost& host() const { return *host_; }

  // A TCP listener at ip:port, served when it answers `request` with
  // `expect` (or, when expect is empty, answers or hangs up).
  static FloodTarget Tcp(const std::string& name, const std::string& ip, uint16_t port, std::string request,
                         std::string expect) {
    return {name, [ip, port] { return floodtest::RawConnect4(ip, port); },
            [=] { return floodtest::Answers(floodtest::RawConnect4(ip, port), request, expect); }};
  }

 private:
  const std::shared_ptr<FloodedHost> host_;
  const hosttest::HostNode& from_;
};

constexpr gid_t kHelperClientGroup = 64996;
constexpr uid_t kNobody = 65534;

// velmora-helper on a socket of its own, serving kHelperClientGroup.
class Helper : public Program {
 public:
  static halvern::Result<std::unique_ptr<Helper>> Start() {
    std::unique_ptr<Helper> h(new Helper());
    // The client runs as another user: the peer check is what refuses
    // strangers.
    chmod(h->dir_.str().c_str(), 0755);
    std::vector<std::string> argv = kLowLimit;
    argv.insert(argv.end(), {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", VELMORA_HELPER_BINARY, "--listen", h->socket_path(),
                             "--socket-mode", "0666", "--group", std::to_string(kHelperClientGroup), "--state-dir",
                             h->dir_.str() + "/state"});
    HV_ASSIGN_OR_RETURN(h->proc_, nstest::Process::Start(argv, {.stdout_path = h->dir_.str() + "/log"}));
    if (!devnettest::WaitUntil([&] { return h->Served(); }, kStartWait)) {
      return halvern::Errorf("the helper did not serve: %s", h->Log());
    }
    return h;
  }

  halvern::Error Reach(const std::function<void()>& fn) const override {
    fn();
    return halvern::Error();
  }
  pid_t pid() const override { return proc_.pid(); }
  std::string Log() const override { return devnettest::ReadFile(dir_.str() + "/log"); }

  FloodTarget Target() const {
    return {"helper socket", [path = socket_path()] { return Connect(path, SOCK_NONBLOCK); }, [this] { return Served(); }};
  }

 private:
  Helper() : dir_("flood-helper") {}
  static constexpr const char* kSocketName = "helper.sock";
  std::string socket_path() const { return dir_.str() + "/" + kSocketName; }

  static int Connect(const std::string& path, int flags) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | flags, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    return fd;
  }

  // A member of the client group asks for the protocol version and gets it.
  // It starts in the socket's folder: the folders above (a TMPDIR of the
  // test run's own) may be closed to others.
  bool Served() const {
    const std::string dir = dir_.str();
    const pid_t pid = fork();
    if (pid == 0) {
      const gid_t group = kHelperClientGroup;
      if (chdir(dir.c_str()) != 0 || setgroups(1, &group) != 0 || setresgid(group, group, group) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0) {
        _exit(100);
      }
      const int fd = Connect(kSocketName, 0);
      const timeval tv{.tv_sec = 5, .tv_usec = 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (helper::SendMessage(fd, helper::EncodeRequest(helper::Request{1, helper::Op::kVersion, nlohmann::json::object()}))) _exit(1);
      halvern::Result<helper::Message> m = helper::ReceiveMessage(fd);
      if (!m.ok()) _exit(2);
      halvern::Result<helper::Reply> r = helper::DecodeReply(m->data);
      _exit(r.ok() && r->text == "2" ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  halvern::basetest::TempDir dir_;
  nstest::Process proc_;
};

// The host's own namespace; its neighbour's; the helper.
enum class Of { kHost, kHostFromNeighbour, kHelper };

struct Row {
  const char* name;
  Of program;
  std::function<FloodTarget(const Program&)> target;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

constexpr const char* kHttpGet = "GET / HTTP/1.0\r\nHost: flood.test\r\n\r\n";

// With a kernel TUN the node has no mesh address yet when its peer API
// starts (the address is assigned once it runs), so no host socket can be
// bound there: the peer API is served by the engine's own stack, which takes
// the connections to this port of the node's mesh addresses out of the TUN's
// packets. Only other nodes reach it.
constexpr uint16_t kPeerAPIStackPort = 1;

FloodTarget PeerAPI(const Program& p) {
  const hosttest::HostNode& node = static_cast<const HostListeners&>(p).host().node();
  return HostListeners::Tcp("peer API", node.ip(), kPeerAPIStackPort, "GET / HTTP/1.0\r\nHost: peer\r\n\r\n",
                            "HTTP/1.");
}

const Row kRows[] = {
    {"WebClient", Of::kHost,
     [](const Program&) { return HostListeners::Tcp("web client", kServiceIP, 80, kHttpGet, "HTTP/1."); }},
    {"ShellServer", Of::kHost,
     [](const Program&) { return HostListeners::Tcp("shell server", kServiceIP, 41641, "", "SSH-2.0-"); }},
    {"FilesServer", Of::kHost,
     [](const Program&) { return HostListeners::Tcp("files server", kServiceIP, 41643, "", "SSH-2.0-"); }},
    // It reads one line, and answers or hangs up.
    {"MessageServer", Of::kHost,
     [](const Program&) { return HostListeners::Tcp("message server", kServiceIP, 41642, "flood probe\n", ""); }},
    {"PeerAPI", Of::kHostFromNeighbour, PeerAPI},
    {"LocalProxy", Of::kHost,
     [](const Program&) { return HostListeners::Tcp("local proxy", kProxyAt, kProxyPort, kHttpGet, "HTTP/1."); }},
    {"HelperSocket", Of::kHelper, [](const Program& p) { return static_cast<const Helper&>(p).Target(); }},
};

class FloodPastOpenFileLimit : public ::testing::TestWithParam<Row> {
 protected:
  static void TearDownTestSuite() {
    programs_.clear();
    host_.reset();
  }

  // The row's program, started at its first row; null when it cannot be.
  static Program* Shared(Of of) {
    auto it = programs_.find(of);
    if (it != programs_.end()) return it->second.get();
    halvern::Result<std::unique_ptr<Program>> p = Make(of);
    if (!p.ok()) {
      ADD_FAILURE() << p.error().Message();
      programs_[of] = nullptr;
      return nullptr;
    }
    return (programs_[of] = std::move(*p)).get();
  }
  static halvern::Result<std::unique_ptr<Program>> Make(Of of) {
    if (of == Of::kHelper) return Upcast(Helper::Start());
    if (!host_) {
      halvern::Result<std::unique_ptr<FloodedHost>> h = FloodedHost::Start();
      if (!h.ok()) return h.error();
      host_ = std::move(*h);
    }
    return std::make_unique<HostListeners>(host_, of == Of::kHost ? host_->node() : host_->neighbour());
  }
  template <typename T>
  static halvern::Result<std::unique_ptr<Program>> Upcast(halvern::Result<std::unique_ptr<T>> r) {
    if (!r.ok()) return r.error();
    return std::unique_ptr<Program>(std::move(*r));
  }

  static inline std::map<Of, std::unique_ptr<Program>> programs_;
  static inline std::shared_ptr<FloodedHost> host_;
};

TEST_P(FloodPastOpenFileLimit, ServesAgainAfterTheFlood) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string why = nstest::Unavailable({"ip", "prlimit"});
  if (!why.empty()) GTEST_SKIP() << why;
  Program* p = Shared(GetParam().program);
  ASSERT_NE(p, nullptr);
  const FloodTarget t = GetParam().target(*p);
  bool before = false;
  std::vector<std::string> unserved;
  ASSERT_FALSE(p->Reach([&] {
    // The mesh servers start once the node runs.
    for (int i = 0; i < 30 && !(before = t.served()); i++) sleep(1);
    if (before) unserved = floodtest::UnservedAfterFlood({t}, kFlood, 2);
  }));
  ASSERT_TRUE(before) << t.name << " did not serve before the flood: " << p->Log();
  EXPECT_EQ(unserved, std::vector<std::string>{}) << p->Log();
  EXPECT_TRUE(hosttest::Alive(p->pid())) << p->Log();
}

INSTANTIATE_TEST_SUITE_P(Listeners, FloodPastOpenFileLimit, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::listenerflood
