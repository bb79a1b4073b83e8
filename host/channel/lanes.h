// File: host/channel/lanes.h
//
// `Lanes`: where the host runs a channel method's blocking engine call, so
// that none runs on the GUI thread all windows share:
//   - a window's lane: one FIFO per window engine token, so a window's calls
//     keep their order and a slow call in one window delays no other;
//   - the direct pool (4 threads) for short calls that should not wait behind
//     a window's queue; engine start and stop go through one lifecycle lane
//     on it, in the order they arrived;
//   - the transfer pool (4 threads) for long transfers, with a bounded queue.
// Every job's answer is delivered on the GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/mutex.h"
#include "host/channel/main_queue.h"
#include "host/channel/value.h"
#include "qvtime/clock.h"
#include "runtime/serial/serial_queue.h"

namespace velmora::channel {

class WorkerPool;
class Strand;

class Lanes {
 public:
  using Job = std::function<Value()>;
  using Answer = std::function<void(Value)>;

  static constexpr size_t kDirectThreads = 4;
  static constexpr size_t kTransferThreads = 4;
  static constexpr size_t kTransferQueue = 64;

  Lanes(std::shared_ptr<MainQueue> main, std::shared_ptr<halvern::qvtime::Clock> clock);
  // Waits for the jobs that were queued.
  ~Lanes();
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  void OnWindow(int64_t token, Job job, Answer answer);
  // Ends a closed window's lane once its queued jobs have run.
  void CloseWindow(int64_t token);
  void Direct(Job job, Answer answer);
  void Lifecycle(Job job, Answer answer);
  // False, with nothing queued, when the transfer queue is full.
  [[nodiscard]] bool Transfer(Job job, Answer answer);

 private:
  Task Bind(Job job, Answer answer);

  const std::shared_ptr<MainQueue> main_;
  const std::shared_ptr<halvern::qvtime::Clock> clock_;
  std::unique_ptr<WorkerPool> direct_;
  std::unique_ptr<WorkerPool> transfer_;
  std::unique_ptr<Strand> lifecycle_;
  halvern::Mutex mu_;
  std::map<int64_t, std::shared_ptr<halvern::SerialQueue>> windows_ HV_GUARDED_BY(mu_);
};

}  // namespace velmora::channel
