// Fan-out of one publisher's events to four subscribers through the event
// bus, beside plain mutex-and-condition-variable queues doing the same
// fan-out. Each iteration publishes a batch and waits until all four
// subscribers have received it, so items_per_second is events delivered to
// everyone per second. The ratio compares time per batch (bus / plain);
// lower is better.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ratio_reporter.h"
#include "util/eventbus/eventbus.h"

namespace {

constexpr int kSubscribers = 4;
constexpr int64_t kBatch = 256;

struct Msg {
  static constexpr std::string_view kTypeName = "bench.Msg";
  int64_t seq = 0;
};

// Counts subscribers that finished a batch; the same for both sides.
class Acks {
 public:
  void Ack() {
    std::lock_guard<std::mutex> lk(mu_);
    ++n_;
    cv_.notify_one();
  }
  void WaitAll(int64_t batch) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return n_ >= batch * kSubscribers; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

namespace eb = halvern::eventbus;

void BM_BusFanout4(benchmark::State& state) {
  auto bus = eb::Bus::New();
  auto pub = eb::Publish<Msg>(bus->Client("publisher"));
  Acks acks;
  std::vector<std::thread> readers;
  for (int i = 0; i < kSubscribers; ++i) {
    auto c = bus->Client("subscriber");
    auto sub = eb::Subscribe<Msg>(c);
    readers.emplace_back([c, sub, &acks] {
      Msg m;
      while (halvern::Select(halvern::Recv(sub->Events(), &m), halvern::Recv(c->Done())) == 0) {
        if (m.seq % kBatch == kBatch - 1) acks.Ack();
      }
    });
  }
  int64_t seq = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kBatch; ++i) pub->Publish(Msg{seq++});
    acks.WaitAll(seq / kBatch);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  bus->Close();
  for (auto& t : readers) t.join();
}
BENCHMARK(BM_BusFanout4)->UseRealTime();

// One consumer's queue: the reference.
class PlainQueue {
 public:
  void Push(int64_t v) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      q_.push_back(v);
    }
    cv_.notify_one();
  }
  int64_t Pop() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty(); });
    const int64_t v = q_.front();
    q_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int64_t> q_;
};

void BM_PlainFanout4(benchmark::State& state) {
  std::vector<std::unique_ptr<PlainQueue>> queues;
  for (int i = 0; i < kSubscribers; ++i) queues.push_back(std::make_unique<PlainQueue>());
  Acks acks;
  std::vector<std::thread> readers;
  for (auto& q : queues) {
    readers.emplace_back([q = q.get(), &acks] {
      for (;;) {
        const int64_t v = q->Pop();
        if (v < 0) return;
        if (v % kBatch == kBatch - 1) acks.Ack();
      }
    });
  }
  int64_t seq = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kBatch; ++i) {
      for (auto& q : queues) q->Push(seq);
      ++seq;
    }
    acks.WaitAll(seq / kBatch);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  for (auto& q : queues) q->Push(-1);
  for (auto& t : readers) t.join();
}
BENCHMARK(BM_PlainFanout4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return halvern::bench::RunAndPrintRatio(argc, argv, "BM_BusFanout4/real_time", "BM_PlainFanout4/real_time");
}
