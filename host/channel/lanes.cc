/*
 * Runs jobs on background queues and posts each result to the GUI thread. Bind joins a job and its
 * answer into one task, and the four entry points differ in the queue that takes it. mu_ guards
 * the map of window lanes; lanes are taken out of the map under it and let go outside it.
 */
#include "host/channel/lanes.h"

#include <string>
#include <utility>

#include "host/channel/worker_pool.h"

namespace velmora::channel {

using halvern::MutexLock;

Lanes::Lanes(std::shared_ptr<MainQueue> main, std::shared_ptr<halvern::qvtime::Clock> clock)
    : main_(std::move(main)),
      clock_(std::move(clock)),
      direct_(std::make_unique<WorkerPool>("lane-direct", kDirectThreads)),
      transfer_(std::make_unique<WorkerPool>("lane-transfer", kTransferThreads, kTransferQueue)),
      lifecycle_(std::make_unique<Strand>(*direct_)) {}

Lanes::~Lanes() {
  std::map<int64_t, std::shared_ptr<halvern::SerialQueue>> windows;
  {
    MutexLock l(mu_);
    windows.swap(windows_);
  }
  windows.clear();
  // The lifecycle lane's tasks run on the direct pool, which drains them
  // before its threads end.
  transfer_.reset();
  // lifecycle_ is left to the member destructors, so the strand outlives the draining of the pool
  // its tasks run on.
  direct_.reset();
}

Task Lanes::Bind(Job job, Answer answer) {
  return [main = main_, job = std::move(job), answer = std::move(answer)]() mutable {
    // job() is evaluated while the closure is built, so it runs on the lane's thread before Post;
    // only answer waits for the GUI thread. answer is moved out, so a bound task can run just
    // once.
    main->Post([answer = std::move(answer), v = job()]() mutable { answer(std::move(v)); });
  };
}

void Lanes::OnWindow(int64_t token, Job job, Answer answer) {
  MutexLock l(mu_);
  auto& lane = windows_[token];
  if (!lane) lane = std::make_shared<halvern::SerialQueue>("lane-w" + std::to_string(token), clock_);
  // Queued under mu_, so CloseWindow cannot take the lane away between lookup and Async. A call
  // after a close starts a new lane.
  lane->Async(Bind(std::move(job), std::move(answer)));
}

void Lanes::CloseWindow(int64_t token) {
  std::shared_ptr<halvern::SerialQueue> lane;
  {
    MutexLock l(mu_);
    auto it = windows_.find(token);
    if (it == windows_.end()) return;
    lane = std::move(it->second);
    windows_.erase(it);
  }
  // The lane ends itself after its last job, so closing a window never waits
  // for a call that still runs.
  halvern::SerialQueue* q = lane.get();
  // The closure takes over the reference the map held, keeping the queue alive until this empty
  // job is reached.
  q->Async([lane = std::move(lane)] {});
}

void Lanes::Direct(Job job, Answer answer) { direct_->Submit(Bind(std::move(job), std::move(answer))); }

void Lanes::Lifecycle(Job job, Answer answer) { lifecycle_->Post(Bind(std::move(job), std::move(answer))); }

bool Lanes::Transfer(Job job, Answer answer) { return transfer_->Submit(Bind(std::move(job), std::move(answer))); }

}  // namespace velmora::channel
