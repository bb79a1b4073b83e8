// File: host/channel/worker_pool.h
//
// `WorkerPool`: a fixed set of threads taking tasks from one queue, which may
// be bounded. `Strand`: tasks run one at a time, in order, on a pool's
// threads, holding no thread while none is queued.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "host/channel/main_queue.h"

namespace velmora::channel {

class WorkerPool {
 public:
  // max_queued 0: no bound.
  WorkerPool(std::string label, size_t threads, size_t max_queued = 0);
  // Runs what is queued, then ends the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False, with fn dropped, when the queue is full or the pool is closing.
  bool Submit(Task fn);

 private:
  void Run();

  const size_t max_queued_;
  halvern::Mutex mu_;
  halvern::CondVar cv_;
  std::deque<Task> tasks_ HV_GUARDED_BY(mu_);
  bool closing_ HV_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

class Strand {
 public:
  // pool must be unbounded and outlive the strand's tasks.
  explicit Strand(WorkerPool& pool) : state_(std::make_shared<State>(pool)) {}

  void Post(Task fn);

 private:
  struct State {
    explicit State(WorkerPool& p) : pool(p) {}
    WorkerPool& pool;
    halvern::Mutex mu;
    std::deque<Task> tasks HV_GUARDED_BY(mu);
    bool running HV_GUARDED_BY(mu) = false;
  };
  static void RunNext(const std::shared_ptr<State>& s);

  const std::shared_ptr<State> state_;
};

}  // namespace velmora::channel
