/*
 * Runs blocking host lookups on a bounded number of detached tasks, so a caller can stop waiting
 * while its lookup is stuck. A lookup queues a job, starts a worker if fewer than the maximum are
 * running, then waits for the job's channel or the end of its context. Workers take jobs from the
 * front of the queue and end when it is empty. The process-wide resolver sits behind a mutex and
 * is handed out as a shared pointer, so replacing it leaves running lookups on the one they hold.
 */
#include "net/netio/system_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <utility>

#include "base/check.h"
#include "base/mutex.h"
#include "base/sprintf.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace halvern::netio {
namespace {

using Addrs = std::vector<netip::Addr>;

struct Job {
  std::string host;
  // Room for one result lets a worker deliver without a reader, even after the caller has left.
  Chan<Result<Addrs>> done{1};
  // Set when the caller stopped waiting; a queued job is then skipped.
  std::atomic<bool> abandoned{false};
};

class PoolResolver final : public SystemResolver {
 public:
  PoolResolver(int workers, BlockingLookup lookup)
      : s_(std::make_shared<State>(workers < 1 ? 1 : workers, std::move(lookup))) {}

  Result<Addrs> LookupNetIP(const Context& ctx, const std::string& host) override {
    if (Error err = ctx.Err()) return err;
    auto job = std::make_shared<Job>();
    job->host = host;
    bool start_worker = false;
    {
      MutexLock lk(s_->mu);
      s_->queue.push_back(job);
      // The push above and this count share one lock with the worker's empty check. A worker that
      // finds the queue empty lowers the count before it lets go of the lock, so a job queued
      // afterwards starts a new worker and is not stranded.
      if (s_->running < s_->max_workers) {
        s_->running++;
        start_worker = true;
      }
    }
    // The lambda holds its own reference to the state, which keeps the reference passed to Work
    // valid until the worker ends.
    if (start_worker) GoDetached("dns-lookup", [s = s_] { Work(*s); });
    Result<Addrs> r;
    // Select yields the index of the case that fired, so 1 means the context ended first.
    if (Select(Recv(job->done, &r), Recv(ctx.Done())) == 1) {
      job->abandoned = true;
      return ctx.Err();
    }
    return r;
  }

 private:
  struct State {
    State(int n, BlockingLookup l) : max_workers(n), lookup(std::move(l)) {}
    const int max_workers;
    const BlockingLookup lookup;
    Mutex mu;
    std::deque<std::shared_ptr<Job>> queue HV_GUARDED_BY(mu);
    int running HV_GUARDED_BY(mu) = 0;
  };

  // Runs queued lookups until none is left, then ends.
  static void Work(State& s) {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        MutexLock lk(s.mu);
        if (s.queue.empty()) {
          s.running--;
          return;
        }
        job = std::move(s.queue.front());
        s.queue.pop_front();
      }
      // Tested once, before the lookup: a caller leaving later does not stop it, and its result
      // stays in the channel until the job is freed.
      if (job->abandoned) continue;
      job->done.TrySend(s.lookup(job->host));
    }
  }

  // Shared with the workers, which may outlive the resolver.
  std::shared_ptr<State> s_;
};

}  // namespace

std::shared_ptr<SystemResolver> NewPoolResolver(int workers, BlockingLookup lookup) {
  return std::make_shared<PoolResolver>(workers, std::move(lookup));
}

Result<Addrs> Getaddrinfo(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const char* reason = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
    return Errorf("lookup %s: %s", host, reason);
  }
  Addrs out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      // The socket address holds its bytes in network order, the order FromSlice expects, so no
      // swapping is needed.
      out.push_back(netip::Addr::FromSlice({reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4}));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      out.push_back(netip::Addr::FromSlice({reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16}));
    }
  }
  freeaddrinfo(res);
  return out;
}

namespace {

struct ProcessResolver {
  Mutex mu;
  std::shared_ptr<SystemResolver> current HV_GUARDED_BY(mu) = NewPoolResolver(4, Getaddrinfo);
};

// Never destroyed: tasks still running while the process exits may fetch it.
ProcessResolver& Process() {
  static ProcessResolver* p = new ProcessResolver;
  return *p;
}

}  // namespace

std::shared_ptr<SystemResolver> DefaultSystemResolver() {
  ProcessResolver& p = Process();
  MutexLock lk(p.mu);
  return p.current;
}

void SetDefaultSystemResolver(std::shared_ptr<SystemResolver> r) {
  HV_CHECK(r != nullptr, "netio: SetDefaultSystemResolver(nullptr)");
  ProcessResolver& p = Process();
  MutexLock lk(p.mu);
  // A caller that fetched the previous resolver still holds a reference, so it stays alive for
  // that lookup.
  p.current = std::move(r);
}

}  // namespace halvern::netio
