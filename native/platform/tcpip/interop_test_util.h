// File: platform/tcpip/interop_test_util.h (tests and benchmarks only;
// header-only so nothing of it enters the library)
//
// The kernel as a TCP peer: a network namespace holding a TUN interface whose
// other end is our stack, plus helpers to run tools in it (argument vectors,
// never a shell) and a packet pump stage that drops, delays and reorders.
//
//   +-------- netns "tcpipNNNN" ---------+          +---- this process ----+
//   |  kernel  10.77.0.1/24, fd77::1/64  |  <-TUN-> |  Stack 10.77.0.2,    |
//   |  (curl, nc, ping, python3)         |          |        fd77::2       |
//   +------------------------------------+          +----------------------+
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/nstest/nstest.h"
#include "platform/tcpip/errors.h"
#include "platform/tcpip/link_endpoint.h"
#include "platform/tcpip/stack.h"
#include "platform/tcpip/tcp_endpoint.h"
#include "platform/tcpip/tcp_listener.h"
#include "platform/tcpip/tun_link.h"
#include "runtime/task.h"

namespace halvern::tcpip::interop {

// Starts argv (an argument vector, never a shell) with optional stdin and
// stdout files; the process is killed if it is still running when the
// returned handle goes away.
inline nstest::Process Spawn(const std::vector<std::string>& argv, const std::string& in = "",
                            const std::string& out = "") {
  nstest::RunOptions o;
  o.stdin_path = in;
  o.stdout_path = out.empty() ? "/dev/null" : out;
  auto p = nstest::Process::Start(argv, o);
  return p.ok() ? std::move(*p) : nstest::Process();
}

// Its exit status (-1 when it could not be started or did not end).
inline int Wait(nstest::Process& p) { return p.Wait(/*timeout_seconds=*/600); }

// Runs argv to completion; its exit status as 0 or 1.
inline int Run(const std::vector<std::string>& argv, const std::string& in = "", const std::string& out = "") {
  nstest::RunOptions o;
  o.stdin_path = in;
  o.stdout_path = out;
  o.timeout_seconds = 600;
  return nstest::Run(argv, nullptr, o) ? 1 : 0;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// SHA-256 of a file, through sha256sum.
inline std::string Sha256File(const std::string& path, const std::string& tmp) {
  const std::string out = tmp + "/sha.out";
  if (Run({"sha256sum", path}, "", out) != 0) return "";
  return ReadFile(out).substr(0, 64);
}

// A deterministic pseudo-random file of n bytes.
inline void WritePatternFile(const std::string& path, size_t n, uint64_t seed) {
  std::ofstream f(path, std::ios::binary);
  std::mt19937_64 r(seed);
  std::vector<uint64_t> buf(8192);
  while (n > 0) {
    for (auto& w : buf) w = r();
    const size_t k = std::min(n, buf.size() * 8);
    f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(k));
    n -= k;
  }
}

// Why the kernel interop tests cannot run here, or "" when they can.
inline std::string SkipReason() {
  if (geteuid() != 0) return "needs root (network namespaces and TUN)";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not available";
  if (Run({"ip", "netns", "list"}) != 0) return "the ip tool or network namespaces are not available";
  return "";
}

// A namespace with a TUN interface joined to a fresh stack.
class NetnsPeer {
 public:
  // Sets everything up; ok() tells whether it worked (error() why not).
  explicit NetnsPeer(std::shared_ptr<qvtime::Clock> clock = nullptr, uint32_t mtu = 1500) {
    static std::atomic<int> seq{0};
    const int n = seq.fetch_add(1);
    ns_ = "tcpip" + std::to_string(getpid()) + "_" + std::to_string(n);
    tun_name_ = "tt" + std::to_string(getpid() % 100000) + "_" + std::to_string(n);
    tmp_ = "/tmp/" + ns_;
    mkdir(tmp_.c_str(), 0700);
    if (Run({"ip", "netns", "add", ns_}) != 0) {
      error_ = "ip netns add failed";
      return;
    }
    ns_made_ = true;
    auto t = TunLink::Open(tun_name_, mtu);
    if (!t.ok()) {
      error_ = t.error().Message();
      return;
    }
    tun = *t;
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", tun_name_, "netns", ns_},
             {"ip", "-n", ns_, "link", "set", "lo", "up"},
             {"ip", "-n", ns_, "link", "set", tun_name_, "mtu", std::to_string(mtu)},
             {"ip", "-n", ns_, "addr", "add", "10.77.0.1/24", "dev", tun_name_},
             {"ip", "-n", ns_, "-6", "addr", "add", "fd77::1/64", "dev", tun_name_, "nodad"},
             {"ip", "-n", ns_, "link", "set", tun_name_, "up"},
         }) {
      if (Run(cmd) != 0) {
        error_ = "setup command failed: " + cmd[3];
        return;
      }
    }
    StackOptions so;
    so.clock = clock;
    so.tcp.congestion_control = "cubic";
    stack = Stack::New(so);
    link = tun;
  }
  // Inserts a stage between the TUN and the stack before Start.
  void Start() {
    (void)stack->CreateNIC(1, link);
    (void)stack->AddAddress(1, kOurs4, 24);
    (void)stack->AddAddress(1, kOurs6, 64);
    stack->SetRouteTable({{IpAddress::AnyV4(), 0, 1}, {IpAddress::AnyV6(), 0, 1}});
  }
  ~NetnsPeer() {
    if (stack) stack->Close();
    if (tun) tun->Close();
    if (ns_made_) Run({"ip", "netns", "del", ns_});
    Run({"rm", "-rf", tmp_});
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& tmp() const { return tmp_; }
  const std::string& ns() const { return ns_; }
  // argv run inside the namespace.
  std::vector<std::string> In(std::vector<std::string> argv) const {
    std::vector<std::string> v = {"ip", "netns", "exec", ns_};
    v.insert(v.end(), argv.begin(), argv.end());
    return v;
  }

  inline static const IpAddress kOurs4 = IpAddress::V4(10, 77, 0, 2);
  inline static const IpAddress kKernel4 = IpAddress::V4(10, 77, 0, 1);
  inline static const IpAddress kOurs6 = IpAddress::Parse("fd77::2");
  inline static const IpAddress kKernel6 = IpAddress::Parse("fd77::1");

  std::shared_ptr<TunLink> tun;
  std::shared_ptr<LinkEndpoint> link;  // what the stack's NIC uses
  std::shared_ptr<Stack> stack;

 private:
  std::string ns_, tun_name_, tmp_, error_;
  bool ns_made_ = false;
};

// A pump stage between a link and the stack: drops packets at random and
// holds some back behind later ones (reordering), in both directions. Held
// packets leave after the next packets or after `hold` at the latest.
class ImpairedLink final : public LinkEndpoint, public NetworkDispatcher {
 public:
  ImpairedLink(std::shared_ptr<LinkEndpoint> inner, double loss, double reorder, uint64_t seed = 7)
      : inner_(std::move(inner)), loss_(loss), reorder_(reorder), rng_(seed) {
    flusher_ = Go("impair", [this] { FlushLoop(); });
  }
  ~ImpairedLink() override {
    {
      MutexLock lk(mu_);
      stop_ = true;
    }
    cv_.SignalAll();
    flusher_.Join();
  }

  uint32_t MTU() const override { return inner_->MTU(); }
  void Attach(NetworkDispatcher* d) override {
    {
      WriterLock lk(attach_mu_);
      up_ = d;
    }
    inner_->Attach(d != nullptr ? this : nullptr);
  }
  Result<size_t> WritePackets(std::span<const PacketBufferPtr> pkts) override {
    for (const auto& p : pkts) Pass(p, /*outbound=*/true);
    return pkts.size();
  }
  void Close() override { inner_->Close(); }
  void DeliverNetworkPacket(uint16_t, const PacketBufferPtr& pkt) override { Pass(pkt, /*outbound=*/false); }

  uint64_t dropped() const { return dropped_.load(); }
  uint64_t reordered() const { return reordered_.load(); }

 private:
  struct Held {
    PacketBufferPtr p;
    bool outbound;
    int after;  // packets to let pass first
    std::chrono::steady_clock::time_point until;
  };
  void Send(const PacketBufferPtr& p, bool outbound) {
    if (outbound) {
      (void)inner_->WritePackets({&p, 1});
    } else {
      ReaderLock lk(attach_mu_);
      if (up_ != nullptr) up_->DeliverNetworkPacket(0, p);
    }
  }
  void Pass(const PacketBufferPtr& p, bool outbound) {
    std::vector<Held> release;
    bool drop = false, hold = false;
    {
      MutexLock lk(mu_);
      std::uniform_real_distribution<double> u(0, 1);
      drop = u(rng_) < loss_;
      hold = !drop && u(rng_) < reorder_;
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->outbound == outbound && --it->after <= 0) {
          release.push_back(std::move(*it));
          it = held_.erase(it);
        } else {
          ++it;
        }
      }
      if (hold) {
        held_.push_back({p, outbound, 1 + static_cast<int>(rng_() % 3),
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(5)});
      }
    }
    if (drop) dropped_.fetch_add(1);
    if (hold) reordered_.fetch_add(1);
    if (!drop && !hold) Send(p, outbound);
    for (auto& h : release) Send(h.p, h.outbound);
    if (hold) cv_.Signal();
  }
  void FlushLoop() {
    for (;;) {
      std::vector<Held> release;
      {
        MutexLock lk(mu_);
        if (stop_) return;
        const auto now = std::chrono::steady_clock::now();
        for (auto it = held_.begin(); it != held_.end();) {
          if (it->until <= now) {
            release.push_back(std::move(*it));
            it = held_.erase(it);
          } else {
            ++it;
          }
        }
        if (release.empty()) {
          cv_.WaitUntil(mu_, now + std::chrono::milliseconds(2));
          continue;
        }
      }
      for (auto& h : release) Send(h.p, h.outbound);
    }
  }

  const std::shared_ptr<LinkEndpoint> inner_;
  const double loss_, reorder_;
  RWMutex attach_mu_;
  NetworkDispatcher* up_ HV_GUARDED_BY(attach_mu_) = nullptr;
  Mutex mu_;
  CondVar cv_;
  std::mt19937_64 rng_ HV_GUARDED_BY(mu_);
  std::deque<Held> held_ HV_GUARDED_BY(mu_);
  bool stop_ HV_GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> dropped_{0}, reordered_{0};
  Task flusher_;
};

// Echoes every connection accepted on l until l closes. Two tasks serve all
// connections, woken by the endpoints' event callbacks, as an event-driven
// server would; a task per connection costs more than the stack under test.
class EchoServer {
 public:
  static void Serve(TcpListener& l) {
    EchoServer s;
    std::vector<Task> workers;
    for (int i = 0; i < 2; ++i) workers.push_back(Go("echo", [&s] { s.Work(); }));
    for (;;) {
      auto a = l.Accept();
      if (!a.ok()) break;
      s.Add(*a);
    }
    {
      MutexLock lk(s.mu_);
      s.stop_ = true;
      s.cv_.SignalAll();
    }
    for (auto& w : workers) w.Join();
    std::vector<std::shared_ptr<Conn>> left;
    {
      MutexLock lk(s.mu_);
      left.swap(s.all_);
    }
    for (auto& c : left) {
      if (!c->done) s.Finish(*c);
    }
  }

 private:
  struct Conn {
    std::shared_ptr<TcpEndpoint> ep;
    uint64_t callback = 0;
    // Under the server's mu_: one task serves a connection at a time, and an
    // event during its turn gives it another.
    bool queued = false, serving = false, again = false;
    bool done = false;  // touched only by the task serving it
    std::vector<uint8_t> pending;  // read, not yet written back
    size_t written = 0;
  };

  void Add(std::shared_ptr<TcpEndpoint> ep) {
    auto c = std::make_shared<Conn>();
    c->ep = std::move(ep);
    {
      MutexLock lk(mu_);
      all_.push_back(c);
    }
    Conn* raw = c.get();
    c->callback = c->ep->wait_queue().Register(
        WaitQueue::kReadable | WaitQueue::kWritable | WaitQueue::kHangUp | WaitQueue::kError,
        [this, raw](uint32_t) { Wake(raw); });
    Wake(raw);  // what arrived before the callback was there
  }

  void Wake(Conn* c) {
    MutexLock lk(mu_);
    if (c->serving) {
      c->again = true;
    } else if (!c->queued) {
      QueueLocked(c);
    }
  }

  void QueueLocked(Conn* c) HV_REQUIRES(mu_) {
    c->queued = true;
    ready_.push_back(c);
    cv_.Signal();
  }

  void Work() {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      Conn* c;
      {
        MutexLock lk(mu_);
        while (!stop_ && ready_.empty()) cv_.Wait(mu_);
        if (stop_) return;
        c = ready_.front();
        ready_.pop_front();
        c->queued = false;
        c->serving = true;
      }
      const bool more = !c->done && Echo(*c, buf);
      MutexLock lk(mu_);
      c->serving = false;
      if ((more || c->again) && !c->done) QueueLocked(c);
      c->again = false;
    }
  }

  // Echoes until the endpoint would block; a busy connection yields after a
  // few rounds so that the others get their turn, and says so.
  bool Echo(Conn& c, std::vector<uint8_t>& buf) {
    for (int round = 0; round < 16; ++round) {
      if (c.written < c.pending.size()) {
        auto w = c.ep->TryWrite(std::span(c.pending).subspan(c.written));
        if (!w.ok()) {
          if (!Is(w.error(), ErrWouldBlock())) Finish(c);
          return false;
        }
        c.written += *w;
        if (c.written < c.pending.size()) return false;
        std::vector<uint8_t>().swap(c.pending);
        c.written = 0;
      }
      auto r = c.ep->TryRead(buf);
      if (!r.ok()) {
        if (!Is(r.error(), ErrWouldBlock())) Finish(c);
        return false;
      }
      // Written back from the shared buffer; only what does not fit stays
      // with the connection, as the kernel reference's server does, so the
      // server's own memory is not what a memory figure measures.
      const std::span<const uint8_t> got(buf.data(), *r);
      auto w = c.ep->TryWrite(got);
      if (!w.ok() && !Is(w.error(), ErrWouldBlock())) {
        Finish(c);
        return false;
      }
      const size_t wrote = w.ok() ? *w : 0;
      if (wrote < got.size()) {
        c.pending.assign(got.begin() + static_cast<ptrdiff_t>(wrote), got.end());
        c.written = 0;
        return false;
      }
    }
    return true;
  }

  void Finish(Conn& c) {
    c.done = true;
    c.ep->wait_queue().Unregister(c.callback);
    (void)c.ep->Close();
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<Conn*> ready_ HV_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Conn>> all_ HV_GUARDED_BY(mu_);
  bool stop_ HV_GUARDED_BY(mu_) = false;
};

inline void ServeEcho(TcpListener& l) { EchoServer::Serve(l); }

}  // namespace halvern::tcpip::interop
