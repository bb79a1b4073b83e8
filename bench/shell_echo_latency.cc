// Keystroke-to-echo time of a remote terminal: one letter every 10 ms,
// 1,000 times (the line cleared every 50, untimed), with no delay and with
// 50 ms each way added by a TCP delay relay of this program. Ours: a client
// bridge's MeshExecOpen/MeshExecWrite through the relay to a host bridge's
// remote shell running bash -l, polling MeshExecRead every 1 ms. The
// reference, in the same run: ssh -tt on a pseudo-terminal of ours through a
// second relay with the same delay to Debian's sshd (temporary configuration
// and keys, stopped by process id) running bash, its output taken every
// 1 ms as well. Prints p50 and p95 of each; the last line is ratio=<the
// larger of the two delays' ours/reference p50> (goal at most 1.2). Needs
// sshd, ssh and ssh-keygen.
//
//   shell_echo_latency [--keys N]

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/fake_mesh_server_test_util.h"
#include "halvern/bridge/mesh_exec.h"
#include "net/netio/socket.h"
#include "platform/nstest/nstest.h"
#include "platform/pty/process.h"
#include "platform/pty/pty.h"
#include "types/key/util.h"

extern char** environ;

namespace {

using namespace halvern;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSsh = "/usr/bin/ssh";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";
constexpr auto kEvery = std::chrono::milliseconds(10);
// Guards against a hang only: an echo takes well under a second.
constexpr auto kEchoBound = std::chrono::seconds(10);

// Forwards TCP to `target`, holding every piece `delay` in each direction.
class DelayRelay {
 public:
  DelayRelay(std::string target, std::chrono::milliseconds delay)
      : target_(std::move(target)), delay_(delay), ln_(*netio::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"))) {
    threads_.emplace_back([this] { Accept(); });
  }
  ~DelayRelay() {
    (void)ln_->Close();
    {
      std::lock_guard<std::mutex> l(mu_);
      for (const auto& c : conns_) (void)c->Close();
      closing_ = true;
    }
    for (std::thread& t : threads_) t.join();
  }
  uint16_t Port() const { return ln_->LocalAddr().ip.port(); }

 private:
  struct Piece {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  struct Line {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Piece> q;
    bool ended = false;
  };
  void Accept() {
    for (;;) {
      Result<std::shared_ptr<netio::Conn>> in = ln_->Accept();
      if (!in.ok()) return;
      Result<std::shared_ptr<netio::Conn>> out = netio::DialTCP(Background(), *netip::ParseAddrPort(target_));
      if (!out.ok()) {
        (void)(*in)->Close();
        continue;
      }
      std::lock_guard<std::mutex> l(mu_);
      if (closing_) return;
      conns_.push_back(*in);
      conns_.push_back(*out);
      Direction(*in, *out);
      Direction(*out, *in);
    }
  }
  void Direction(std::shared_ptr<netio::Conn> from, std::shared_ptr<netio::Conn> to) {
    auto line = std::make_shared<Line>();
    threads_.emplace_back([this, from, to, line] {
      std::vector<uint8_t> buf(32768);
      for (;;) {
        Result<size_t> n = from->Read(buf);
        std::lock_guard<std::mutex> l(line->mu);
        if (!n.ok()) {
          line->ended = true;
          line->cv.notify_one();
          return;
        }
        line->q.push_back({Clock::now() + delay_, std::vector<uint8_t>(buf.begin(), buf.begin() + *n)});
        line->cv.notify_one();
      }
    });
    threads_.emplace_back([from, to, line] {
      for (;;) {
        Piece p;
        {
          std::unique_lock<std::mutex> l(line->mu);
          line->cv.wait(l, [&] { return !line->q.empty() || line->ended; });
          if (line->q.empty()) break;
          p = std::move(line->q.front());
          line->q.pop_front();
        }
        std::this_thread::sleep_until(p.due);
        if (!to->Write(p.bytes).ok()) break;
      }
      (void)to->Close();
      (void)from->Close();
    });
  }

  const std::string target_;
  const std::chrono::milliseconds delay_;
  std::shared_ptr<netio::Listener> ln_;
  std::mutex mu_;
  bool closing_ = false;
  std::vector<std::shared_ptr<netio::Conn>> conns_;
  std::vector<std::thread> threads_;
};

// A terminal under test, watched the same way for ours and the reference:
// whatever arrived is taken every millisecond. Ours can only be polled, so
// the reference is polled too, else the comparison would charge ours for
// the sampling alone (half a poll period on an echo that takes about as
// long).
class Terminal {
 public:
  virtual ~Terminal() = default;
  void Send(char c) {
    (void)Take();
    pending_.clear();
    Write(c);
  }
  // Waits until c appears in what arrives after the last Send.
  bool WaitFor(char c) {
    const auto give_up = Clock::now() + kEchoBound;
    while (Clock::now() < give_up) {
      pending_ += Take();
      if (pending_.find(c) != std::string::npos) return true;
      std::this_thread::sleep_for(kPoll);
    }
    return false;
  }
  // Takes whatever arrives for a moment.
  void Drain(std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
      (void)Take();
      std::this_thread::sleep_for(kPoll);
    }
  }

 private:
  static constexpr auto kPoll = std::chrono::milliseconds(1);
  virtual void Write(char c) = 0;
  // What arrived since the last call.
  virtual std::string Take() = 0;

  std::string pending_;
};

struct Figures {
  double p50 = 0, p95 = 0;
};

// The keystroke series on a terminal at its prompt.
Result<Figures> Measure(Terminal& t, int keys) {
  t.Drain(std::chrono::milliseconds(1500));
  std::vector<double> ms;
  auto next = Clock::now();
  for (int i = 0; i < keys; ++i) {
    if (i % 50 == 0) {
      t.Send('\x15');  // the line is cleared, untimed
      t.Drain(std::chrono::milliseconds(30));
      next = Clock::now();
    }
    std::this_thread::sleep_until(next);
    const char c = static_cast<char>('a' + i % 26);
    const auto start = Clock::now();
    t.Send(c);
    if (!t.WaitFor(c)) return Errorf("no echo of keystroke %d", i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    next += kEvery;
  }
  std::sort(ms.begin(), ms.end());
  return Figures{ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
}

class StatusWaiter : public bridge::StatusListener {
 public:
  void OnStatus(const std::string& doc) override {
    std::lock_guard<std::mutex> l(mu_);
    if (doc.find("\"state\":\"Running\"") != std::string::npos) running_ = true;
    cv_.notify_all();
  }
  bool WaitRunning() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [this] { return running_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
};

// A bridge on a fake engine whose mesh is loopback.
struct BenchBridge {
  explicit BenchBridge(const std::string& dir) {
    bridge::BridgeOptions o;
    o.heartbeat = Duration::zero();
    o.arm_crash_capture = false;
    o.set_env = false;
    o.os_hostname = [] { return std::string("bench"); };
    o.new_server = [this](bridge::MeshServerConfig cfg) -> Result<std::shared_ptr<bridge::MeshServer>> {
      srv = std::make_shared<bridgetest::FakeMeshServer>();
      srv->config = std::move(cfg);
      srv->names["hostbox"] = "127.0.0.1";
      return std::shared_ptr<bridge::MeshServer>(srv);
    };
    b = std::make_shared<bridge::Bridge>(dir, std::move(o));
  }
  Error Up() {
    b->SetListener(waiter);
    if (Error err = b->Up("https://control.test", "", "node1")) return err;
    if (!waiter->WaitRunning()) return Error::New("engine never ran");
    return {};
  }
  ~BenchBridge() {
    b.reset();
    if (srv) srv->ReleaseClose();
  }
  std::shared_ptr<bridgetest::FakeMeshServer> srv;
  std::shared_ptr<StatusWaiter> waiter = std::make_shared<StatusWaiter>();
  std::shared_ptr<bridge::Bridge> b;
};

class OurTerminal final : public Terminal {
 public:
  OurTerminal(bridge::Bridge& b, int32_t id) : b_(b), id_(id) {}
  ~OurTerminal() override { (void)b_.MeshExecClose(id_); }

 private:
  void Write(char c) override {
    const uint8_t byte = static_cast<uint8_t>(c);
    (void)b_.MeshExecWrite(id_, key::Base64Std({&byte, 1}));
  }
  // The read document's data, decoded crudely: only whether a letter came
  // matters.
  std::string Take() override {
    const std::string doc = b_.MeshExecRead(id_);
    const size_t at = doc.find("\"data\":\"");
    if (at == std::string::npos) return "";
    const size_t end = doc.find('"', at + 8);
    return DecodeBase64(doc.substr(at + 8, end - at - 8));
  }
  static std::string DecodeBase64(const std::string& s) {
    std::string out;
    int val = 0, bits = -8;
    for (char ch : s) {
      const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      const char* p = std::strchr(abc, ch);
      if (ch == '=' || p == nullptr) break;
      val = (val << 6) | static_cast<int>(p - abc);
      bits += 6;
      if (bits >= 0) {
        out.push_back(static_cast<char>((val >> bits) & 0xff));
        bits -= 8;
      }
    }
    return out;
  }

  bridge::Bridge& b_;
  const int32_t id_;
};

// ssh -tt on a pseudo-terminal of ours.
class SshTerminal final : public Terminal {
 public:
  static Result<std::unique_ptr<SshTerminal>> Start(const std::string& dir, int port) {
    auto t = std::unique_ptr<SshTerminal>(new SshTerminal());
    HV_ASSIGN_OR_RETURN(t->pty_, pty::Pty::Open());
    (void)t->pty_->Resize(80, 24);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    HV_ASSIGN_OR_RETURN(t->ssh_, pty::Start(*t->pty_, {.path = kSsh,
                                                        .args = {kSsh, "-F", dir + "/ssh_config", "-tt", "-p",
                                                                 std::to_string(port), "127.0.0.1"},
                                                        .env = env}));
    t->reader_ = std::thread([p = t.get()] {
      uint8_t buf[4096];
      for (;;) {
        Result<size_t> n = p->pty_->Read(buf);
        if (!n.ok()) return;
        std::lock_guard<std::mutex> l(p->mu_);
        p->arrived_.append(reinterpret_cast<const char*>(buf), *n);
      }
    });
    return t;
  }
  ~SshTerminal() override {
    (void)ssh_->SignalGroup(SIGKILL);
    (void)ssh_->Wait();
    (void)pty_->Close();
    reader_.join();
  }
 private:
  SshTerminal() = default;
  void Write(char c) override { (void)pty_->Write({reinterpret_cast<const uint8_t*>(&c), 1}); }
  std::string Take() override {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(arrived_, {});
  }

  std::shared_ptr<pty::Pty> pty_;
  std::shared_ptr<pty::Process> ssh_;
  std::thread reader_;
  std::mutex mu_;
  std::string arrived_;
};

Result<int> FreePort() {
  HV_ASSIGN_OR_RETURN(auto ln, netio::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0")));
  const int port = ln->LocalAddr().ip.port();
  (void)ln->Close();
  return port;
}

// Debian's sshd on a free loopback port, its keys and configuration in dir,
// running bash for the key of ssh_config.
Result<nstest::Process> StartSshd(const std::string& dir, int port) {
  for (const char* key : {"host_key", "user_key"}) {
    HV_RETURN_IF_ERROR(nstest::Run({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", dir + "/" + key}));
  }
  fs::copy_file(dir + "/user_key.pub", dir + "/authorized_keys");
  std::ofstream(dir + "/sshd_config") << Sprintf(
      "Port %d\nListenAddress 127.0.0.1\nHostKey %s/host_key\nAuthorizedKeysFile %s/authorized_keys\n"
      "PidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
      "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nForceCommand /bin/bash -l\n",
      port, dir, dir);
  std::ofstream(dir + "/ssh_config") << Sprintf(
      "Host *\n  IdentityFile %s/user_key\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n"
      "  UserKnownHostsFile /dev/null\n  BatchMode yes\n  LogLevel ERROR\n",
      dir);
  HV_ASSIGN_OR_RETURN(nstest::Process p, nstest::Process::Start({kSshd, "-D", "-e", "-f", dir + "/sshd_config"},
                                                                {.stdout_path = dir + "/sshd.log"}));
  for (int i = 0; i < 200; i++) {
    if (auto c = netio::DialTCP(Background(), *netip::ParseAddrPort(Sprintf("127.0.0.1:%d", port))); c.ok()) {
      (void)(*c)->Close();
      return p;
    }
    ::usleep(50 * 1000);
  }
  return Error::New("sshd never listened");
}

int Run(int keys) {
  const std::string dir = fs::temp_directory_path() / Sprintf("shell-echo-%d", ::getpid());
  fs::create_directories(dir + "/host");
  fs::create_directories(dir + "/client");
  fs::create_directories(dir + "/ssh");
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  ::setenv("SHELL", "/bin/bash", 1);

  BenchBridge host(dir + "/host"), client(dir + "/client");
  if (Error err = host.Up()) return std::printf("host: %s\n", err.Message().c_str()), 1;
  apitype::WhoIsResponse who;
  corvcfg::Node node;
  node.Name = "bench-client.";
  node.StableID = corvcfg::StableNodeID("nodeBench");
  who.Node = std::move(node);
  host.srv->Api([&who](bridgetest::FakeApi& a) { a.whois["127.0.0.1"] = wire::Clone(who); });
  if (host.b->EnableMeshExec(true).find("\"running\":true") == std::string::npos) {
    return std::printf("remote shell server did not start\n"), 1;
  }
  if (Error err = client.Up()) return std::printf("client: %s\n", err.Message().c_str()), 1;
  Result<int> sshd_port = FreePort();
  if (!sshd_port.ok()) return 1;
  Result<nstest::Process> sshd = StartSshd(dir + "/ssh", *sshd_port);
  if (!sshd.ok()) return std::printf("sshd: %s\n", sshd.error().Message().c_str()), 1;

  double worst = 0;
  for (int delay : {0, 50}) {
    DelayRelay ours_relay(host.srv->MeshListenAddr(bridge::kMeshExecPort), std::chrono::milliseconds(delay));
    DelayRelay ref_relay(Sprintf("127.0.0.1:%d", *sshd_port), std::chrono::milliseconds(delay));
    const std::string opened =
        client.b->MeshExecOpen(Sprintf("hostbox:%d", ours_relay.Port()), 80, 24, 15000, "");
    const size_t id_at = opened.find("\"sessionID\":");
    if (id_at == std::string::npos) return std::printf("open: %s\n", opened.c_str()), 1;
    Result<Figures> ours = Error::New("not run");
    {
      OurTerminal t(*client.b, std::atoi(opened.c_str() + id_at + 12));
      ours = Measure(t, keys);
    }
    Result<Figures> ref = Error::New("not run");
    {
      Result<std::unique_ptr<SshTerminal>> t = SshTerminal::Start(dir + "/ssh", ref_relay.Port());
      if (!t.ok()) return std::printf("ssh: %s\n", t.error().Message().c_str()), 1;
      ref = Measure(**t, keys);
    }
    if (!ours.ok() || !ref.ok()) {
      std::printf("delay %d ms: %s\n", delay, (!ours.ok() ? ours : ref).error().Message().c_str());
      return 1;
    }
    std::printf("delay %3d ms each way: ours p50 %.2f ms p95 %.2f ms; ssh p50 %.2f ms p95 %.2f ms\n", delay,
                ours->p50, ours->p95, ref->p50, ref->p95);
    worst = std::max(worst, ours->p50 / ref->p50);
  }
  std::printf("ratio=%.3f\n", worst);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int keys = 1000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--keys") keys = std::atoi(argv[i + 1]);
  }
  for (const char* prog : {kSshd, kSsh, kKeygen}) {
    if (::access(prog, X_OK) != 0) {
      std::printf("%s is not installed\nratio=nan\n", prog);
      return 1;
    }
  }
  return Run(keys);
}
