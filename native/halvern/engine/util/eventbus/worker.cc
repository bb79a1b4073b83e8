#include "util/eventbus/worker.h"

#include <utility>

namespace halvern::eventbus {

std::unique_ptr<Worker> Worker::Run(std::string name, std::function<void(const Context&)> f) {
  std::unique_ptr<Worker> w(new Worker());
  auto [ctx, cancel] = WithCancel(Background());
  w->ctx_ = ctx;
  w->cancel_ = std::move(cancel);
  // The task touches only what it captures, so the record may be destroyed
  // by whoever joins it.
  Task t = Go(std::move(name), [ctx = std::move(ctx), f = std::move(f), stopped = w->stopped_] {
    f(ctx);
    stopped.Close();
  });
  MutexLock lk(w->join_mu_);
  w->task_ = std::move(t);
  return w;
}

void Worker::Wait() {
  stopped_.Recv();
  MutexLock lk(join_mu_);
  task_.Join();  // no-op when already joined or called from the task itself
}

void StopFlag::Stop() {
  MutexLock lk(mu_);
  if (already_stopped_) return;
  already_stopped_ = true;
  if (stopped_.IsNil()) stopped_ = DoneChan(0);
  stopped_.Close();
}

DoneChan StopFlag::Done() {
  MutexLock lk(mu_);
  if (stopped_.IsNil()) stopped_ = DoneChan(0);
  return stopped_;
}

bool StopFlag::Stopped() {
  MutexLock lk(mu_);
  return already_stopped_;
}

}  // namespace halvern::eventbus
