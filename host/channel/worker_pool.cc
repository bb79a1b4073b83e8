#include "host/channel/worker_pool.h"

#include <pthread.h>

#include <utility>

namespace velmora::channel {

using halvern::MutexLock;

WorkerPool::WorkerPool(std::string label, size_t threads, size_t max_queued) : max_queued_(max_queued) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; i++) {
    threads_.emplace_back([this, label] {
      pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
      Run();
    });
  }
}

WorkerPool::~WorkerPool() {
  {
    MutexLock l(mu_);
    closing_ = true;
    cv_.SignalAll();
  }
  for (std::thread& t : threads_) t.join();
}

bool WorkerPool::Submit(Task fn) {
  MutexLock l(mu_);
  if (closing_ || (max_queued_ != 0 && tasks_.size() >= max_queued_)) return false;
  tasks_.push_back(std::move(fn));
  cv_.Signal();
  return true;
}

void WorkerPool::Run() {
  for (;;) {
    Task t;
    {
      MutexLock l(mu_);
      while (tasks_.empty() && !closing_) cv_.Wait(mu_);
      if (tasks_.empty()) return;
      t = std::move(tasks_.front());
      tasks_.pop_front();
    }
    t();
  }
}

void Strand::Post(Task fn) {
  {
    MutexLock l(state_->mu);
    state_->tasks.push_back(std::move(fn));
    if (std::exchange(state_->running, true)) return;
  }
  RunNext(state_);
}

void Strand::RunNext(const std::shared_ptr<State>& s) {
  s->pool.Submit([s] {
    Task t;
    {
      MutexLock l(s->mu);
      t = std::move(s->tasks.front());
      s->tasks.pop_front();
    }
    t();
    {
      MutexLock l(s->mu);
      if (s->tasks.empty()) {
        s->running = false;
        return;
      }
    }
    RunNext(s);
  });
}

}  // namespace velmora::channel
