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
//                 service address
//   velmora-helper  on a socket in a folder of the test
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/basetest/temp_dir.h"
#include "devnet/connserve/flood_test_util.h"
#include "devnettest/devnet.h"
#include "host/shared/helper_protocol.h"
#include "platform/nstest/nstest.h"
#include "build_paths.h"

namespace velmora::listenerflood {
namespace {

namespace fs = std::filesystem;
namespace nstest = halvern::nstest;
namespace devnettest = halvern::devnettest;
namespace floodtest = halvern::devnet::floodtest;
using floodtest::FloodTarget;

const std::vector<std::string> kLowLimit = {"prlimit", "--nofile=512:512"};
// Past the limit by far on every listener.
constexpr int kFlood = 1000;
// Guards against hangs only.
constexpr auto kStartWait = std::chrono::seconds(90);

// The stack's listeners are reached through the TUN at the service address.
constexpr const char* kServiceIP = "100.100.100.100";
// The local proxy listens on a kernel socket.
constexpr const char* kProxyAt = "127.0.0.1";
constexpr uint16_t kProxyPort = 18080;

// Whether pid runs (a zombie does not).
bool Alive(pid_t pid) {
  const std::string stat = devnettest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// A program the rows flood: where its connections are made, and its log.
class Program {
 public:
  virtual ~Program() = default;
  // Runs fn where the program's listeners are reached.
  virtual halvern::Error Reach(const std::function<void()>& fn) const = 0;
  virtual pid_t pid() const = 0;
  virtual std::string Log() const = 0;
};

// velmora-host with a kernel TUN, its mesh servers switched on.
class HostNode : public Program {
 public:
  static halvern::Result<std::unique_ptr<HostNode>> Start() {
    std::unique_ptr<HostNode> n(new HostNode());
    const std::string sfx = nstest::UniqueSuffix();
    const std::string dir = n->dir_.str();
    if (halvern::Error err = n->servers_.Start({.dir = dir,
                                                .ns_name = "flsrv-" + sfx,
                                                .subnet = "10.73.0",
                                                .control_program = DEVNET_CONTROL_PROGRAM,
                                                .zuzu_program = DEVNET_ZUZU_PROGRAM,
                                                .wait = kStartWait})) {
      return err;
    }
    HV_ASSIGN_OR_RETURN(nstest::Namespace ns, n->servers_.Join("flnode-" + sfx, ("vf" + sfx).substr(0, 15),
                                                               ("pf" + sfx).substr(0, 15), "10.73.0.2"));
    n->ns_.emplace(std::move(ns));
    const std::string fifo = dir + "/in";
    if (mkfifo(fifo.c_str(), 0600) != 0) return halvern::Error::New("mkfifo failed");
    n->input_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    HV_ASSIGN_OR_RETURN(std::string key, n->servers_.NewAuthKey());
    std::vector<std::string> argv = kLowLimit;
    argv.insert(argv.end(), {VELMORA_HOST_PROGRAM, "--state", dir + "/node", "--control", n->servers_.https(),
                             "--control-ca", n->servers_.roots(), "--authkey", key, "--hostname", "flooded",
                             "--tun", "native"});
    HV_ASSIGN_OR_RETURN(n->proc_, nstest::Process::Start(devnettest::WithLog(*n->ns_, n->log_path(), argv),
                                                         {.stdin_path = fifo, .stdout_path = n->out_path()}));
    std::string out;
    if (!devnettest::WaitUntil(
            [&] {
              out = devnettest::ReadFile(n->out_path());
              return out.find(R"("state":"Running")") != std::string::npos;
            },
            kStartWait)) {
      return halvern::Errorf("the node did not run: %s %s", out, n->Log());
    }
    n->Command("exec on");
    n->Command("sftp on");
    n->Command("proxy start http " + std::string(kProxyAt) + ":" + std::to_string(kProxyPort));
    return n;
  }
  ~HostNode() override {
    if (input_ >= 0) close(input_);
    proc_.Stop();
    servers_.Stop();
  }

  halvern::Error Reach(const std::function<void()>& fn) const override {
    return nstest::InNamespace(ns_->name(), [&] {
      fn();
      return halvern::Error();
    });
  }
  pid_t pid() const override { return proc_.pid(); }
  std::string Log() const override { return devnettest::ReadFile(log_path()); }

  // A TCP listener at ip:port, served when it answers `request` with
  // `expect` (or, when expect is empty, answers or hangs up).
  static FloodTarget Tcp(const std::string& name, const std::string& ip, uint16_t port, std::string request,
                         std::string expect) {
    return {name, [ip, port] { return floodtest::RawConnect4(ip, port); },
            [=] { return floodtest::Answers(floodtest::RawConnect4(ip, port), request, expect); }};
  }

 private:
  HostNode() : dir_("flood-host") {}
  std::string log_path() const { return dir_.str() + "/host.log"; }
  std::string out_path() const { return dir_.str() + "/out.jsonl"; }
  void Command(const std::string& line) const { (void)!write(input_, (line + "\n").data(), line.size() + 1); }

  halvern::basetest::TempDir dir_;
  devnettest::Servers servers_;
  std::optional<nstest::Namespace> ns_;
  nstest::Process proc_;
  int input_ = -1;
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

enum class Of { kHost, kHelper };

struct Row {
  const char* name;
  Of program;
  std::function<FloodTarget(const Program&)> target;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

constexpr const char* kHttpGet = "GET / HTTP/1.0\r\nHost: flood.test\r\n\r\n";

const Row kRows[] = {
    {"WebClient", Of::kHost,
     [](const Program&) { return HostNode::Tcp("web client", kServiceIP, 80, kHttpGet, "HTTP/1."); }},
    {"ShellServer", Of::kHost,
     [](const Program&) { return HostNode::Tcp("shell server", kServiceIP, 41641, "", "SSH-2.0-"); }},
    {"FilesServer", Of::kHost,
     [](const Program&) { return HostNode::Tcp("files server", kServiceIP, 41643, "", "SSH-2.0-"); }},
    // It reads one line, and answers or hangs up.
    {"MessageServer", Of::kHost,
     [](const Program&) { return HostNode::Tcp("message server", kServiceIP, 41642, "flood probe\n", ""); }},
    {"LocalProxy", Of::kHost,
     [](const Program&) { return HostNode::Tcp("local proxy", kProxyAt, kProxyPort, kHttpGet, "HTTP/1."); }},
    {"HelperSocket", Of::kHelper, [](const Program& p) { return static_cast<const Helper&>(p).Target(); }},
};

class FloodPastOpenFileLimit : public ::testing::TestWithParam<Row> {
 protected:
  static void TearDownTestSuite() { programs_.clear(); }

  // The row's program, started at its first row; null when it cannot be.
  static Program* Shared(Of of) {
    auto it = programs_.find(of);
    if (it != programs_.end()) return it->second.get();
    halvern::Result<std::unique_ptr<Program>> p = of == Of::kHost ? Upcast(HostNode::Start()) : Upcast(Helper::Start());
    if (!p.ok()) {
      ADD_FAILURE() << p.error().Message();
      programs_[of] = nullptr;
      return nullptr;
    }
    return (programs_[of] = std::move(*p)).get();
  }
  template <typename T>
  static halvern::Result<std::unique_ptr<Program>> Upcast(halvern::Result<std::unique_ptr<T>> r) {
    if (!r.ok()) return r.error();
    return std::unique_ptr<Program>(std::move(*r));
  }

  static inline std::map<Of, std::unique_ptr<Program>> programs_;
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
  EXPECT_TRUE(Alive(p->pid())) << p->Log();
}

INSTANTIATE_TEST_SUITE_P(Listeners, FloodPastOpenFileLimit, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::listenerflood
