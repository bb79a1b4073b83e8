// File: util/eventbus/worker.h
//
// Small task and stop helpers shared by the bus, its clients and subscribers.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::eventbus {

// One task running f(ctx) until f returns; f should return soon after ctx
// ends. The owner must not destroy a Worker from the worker's own task; the
// destructor waits for the task.
class Worker {
 public:
  static std::unique_ptr<Worker> Run(std::string name, std::function<void(const Context&)> f);
  ~Worker() { StopAndWait(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Cancels the task's context; returns at once.
  void Stop() { cancel_(); }
  // Raised when f has returned.
  const DoneChan& Done() const { return stopped_; }
  void Wait();
  void StopAndWait() {
    Stop();
    Wait();
  }

 private:
  Worker() = default;
  Context ctx_;
  CancelFunc cancel_;
  DoneChan stopped_{0};
  Mutex join_mu_;
  Task task_ HV_GUARDED_BY(join_mu_);
};

// A one-shot stop mark that can be waited on. Safe from any task.
class StopFlag {
 public:
  // Idempotent.
  void Stop() HV_EXCLUDES(mu_);
  DoneChan Done() HV_EXCLUDES(mu_);
  bool Stopped() HV_EXCLUDES(mu_);
  void Wait() { Done().Recv(); }

 private:
  Mutex mu_;
  DoneChan stopped_ HV_GUARDED_BY(mu_);  // made on first use
  bool already_stopped_ HV_GUARDED_BY(mu_) = false;
};

}  // namespace halvern::eventbus
