#include "halvern/bridge/relay.h"

#include <atomic>
#include <vector>

#include "base/mutex.h"
#include "halvern/bridge/local_sock.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace halvern::bridge {
namespace {

struct Pool {
  Mutex mu;
  std::vector<std::unique_ptr<CopyBuf>> free HV_GUARDED_BY(mu);
};

Pool& BufPool() {
  static Pool* p = new Pool;
  return *p;
}

std::atomic<int64_t> g_made{0};

// The pool keeps at most this many idle buffers (4 MiB).
constexpr size_t kMaxIdleBufs = 64;

}  // namespace

std::shared_ptr<CopyBuf> GetCopyBuf() {
  std::unique_ptr<CopyBuf> b;
  {
    Pool& p = BufPool();
    MutexLock l(p.mu);
    if (!p.free.empty()) {
      b = std::move(p.free.back());
      p.free.pop_back();
    }
  }
  if (!b) {
    b = std::make_unique<CopyBuf>();
    g_made.fetch_add(1);
  }
  return std::shared_ptr<CopyBuf>(b.release(), [](CopyBuf* raw) {
    std::unique_ptr<CopyBuf> owned(raw);
    Pool& p = BufPool();
    MutexLock l(p.mu);
    if (p.free.size() < kMaxIdleBufs) p.free.push_back(std::move(owned));
  });
}

int64_t CopyBufsMade() { return g_made.load(); }

RelayEnd Relay(const std::shared_ptr<netio::Conn>& a, const std::shared_ptr<netio::Conn>& b, RelayOptions opts) {
  std::shared_ptr<qvtime::Clock> clock = opts.clock ? opts.clock : std::make_shared<qvtime::StdClock>();
  std::atomic<int64_t> last_active{clock->Now().UnixNano()};
  Chan<int> done(2);
  auto copy = [&](const std::shared_ptr<netio::Conn>& from, const std::shared_ptr<netio::Conn>& to,
                  std::string pending) {
    std::shared_ptr<CopyBuf> buf = GetCopyBuf();
    if (!pending.empty() && !to->Write(pending).ok()) {
      done.TrySend(1);
      return;
    }
    for (;;) {
      Result<size_t> n = from->Read(std::span<uint8_t>(buf->data(), buf->size()));
      if (!n.ok()) break;
      last_active.store(clock->Now().UnixNano());
      if (!to->Write(std::span<const uint8_t>(buf->data(), *n)).ok()) break;
    }
    done.TrySend(1);
  };
  Result<Task> up = TryGo("relay-up", [&] { copy(a, b, std::move(opts.a_pending)); });
  Result<Task> down = up.ok() ? TryGo("relay-down", [&] { copy(b, a, std::string()); }) : up.error();
  if (!down.ok()) {
    ShutdownConn(*a);
    ShutdownConn(*b);
    if (up.ok()) up->Join();
    return RelayEnd::kNoTask;
  }

  Duration tick{};
  if (opts.idle_limit > Duration::zero()) tick = std::chrono::minutes(1);
  if (opts.keep_every > Duration::zero() && (tick == Duration::zero() || opts.keep_every < tick)) {
    tick = opts.keep_every;
  }
  qvtime::Ticker ticker;
  if (tick > Duration::zero()) ticker = clock->NewTicker(tick);
  Time last_keep = clock->Now();
  RelayEnd end = RelayEnd::kStream;
  for (;;) {
    const int which = Select(Recv(done), Recv(opts.ctx.Done()), Recv(ticker.C));
    if (which == 0) break;
    if (which == 1) {
      end = RelayEnd::kContext;
      break;
    }
    const Time now = clock->Now();
    if (opts.keep && now.Sub(last_keep) >= opts.keep_every) {
      last_keep = now;
      opts.keep();
    }
    if (opts.idle_limit > Duration::zero() &&
        now.Sub(Time::UnixNano(last_active.load())) >= opts.idle_limit) {
      end = RelayEnd::kIdle;
      break;
    }
  }
  if (ticker.ctl) ticker.ctl->Stop();
  ShutdownConn(*a);
  ShutdownConn(*b);
  up->Join();
  down->Join();
  return end;
}

}  // namespace halvern::bridge
