// Hand-off and select round trips through Chan, beside a plain mutex and
// condition-variable queue doing the same work. The ratio compares time per
// round trip (Chan ping-pong / plain ping-pong); lower is better.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "ratio_reporter.h"
#include "runtime/chan.h"

namespace {

using halvern::Chan;

// A minimal blocking queue: the reference.
template <typename T>
class PlainQueue {
 public:
  void Push(T v) {
    {
      // The inner scope releases the mutex before the notify, so the woken thread need not wait
      // for a lock the pusher still holds.
      std::lock_guard<std::mutex> lk(mu_);
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
  }
  T Pop() {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate handles both a push that came before the wait and a spurious wakeup, so
    // front() never runs on an empty queue.
    cv_.wait(lk, [&] { return !q_.empty(); });
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

void BM_PlainPingPong(benchmark::State& state) {
  PlainQueue<int> ping, pong;
  std::thread peer([&] {
    for (;;) {
      const int v = ping.Pop();
      // A negative value is the stop signal, so round trips must carry values of zero or more.
      if (v < 0) return;
      pong.Push(v);
    }
  });
  for (auto _ : state) {
    ping.Push(1);
    benchmark::DoNotOptimize(pong.Pop());
  }
  // Must come before the join: the peer is blocked in Pop and leaves only on a negative value.
  ping.Push(-1);
  peer.join();
}
BENCHMARK(BM_PlainPingPong)->UseRealTime();

void BM_ChanHandOffPingPong(benchmark::State& state) {
  Chan<int> ping(0), pong(0);
  std::thread peer([&] {
    int v;
    while (ping.Recv(&v)) pong.Send(v);
  });
  for (auto _ : state) {
    ping.Send(1);
    benchmark::DoNotOptimize(pong.Recv());
  }
  ping.Close();
  peer.join();
}
BENCHMARK(BM_ChanHandOffPingPong)->UseRealTime();

void BM_ChanSelectPingPong(benchmark::State& state) {
  Chan<int> ping(0), pong(0);
  halvern::DoneChan quit(0);
  std::thread peer([&] {
    for (;;) {
      int v = 0;
      // Select yields the index of the case that ran: 0 means ping filled v, 1 means quit was
      // closed.
      if (halvern::Select(halvern::Recv(ping, &v), halvern::Recv(quit)) == 1) return;
      pong.Send(v);
    }
  });
  for (auto _ : state) {
    ping.Send(1);
    benchmark::DoNotOptimize(pong.Recv());
  }
  quit.Close();
  peer.join();
}
BENCHMARK(BM_ChanSelectPingPong)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // UseRealTime adds the "/real_time" suffix; a name that matches no run gives ratio=nan. The
  // hand-off benchmark is printed but stays out of the ratio.
  return halvern::bench::RunAndPrintRatio(argc, argv, "BM_ChanSelectPingPong/real_time",
                                          "BM_PlainPingPong/real_time");
}
