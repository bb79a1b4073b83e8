/*
 * Runs queued jobs on one task; Close sets the closed flag before closing the channel, so the task
 * drains what is left without running it.
 */
#include "wgengine/magicsock/disco_sender.h"

namespace halvern::magicsock {

DiscoSender::DiscoSender(size_t depth) : q_(std::make_shared<Queue>(depth)) {
  task_ = Go("disco-sender", [q = q_] { Run(q); });
}

void DiscoSender::Run(const std::shared_ptr<Queue>& q) {
  Job job;
  while (q->ch.Recv(&job)) {
    if (!q->closed.load()) job();
    job = nullptr;  // what it holds goes now, not with the next job
  }
}

bool DiscoSender::TryEnqueue(Job job) {
  {
    MutexLock l(mu_);
    if (q_->closed.load()) return false;
    if (q_->ch.TrySend(std::move(job))) return true;
  }
  // Reached only when the queue is full; a closed sender's refusal returns earlier, uncounted.
  dropped_++;
  return false;
}

void DiscoSender::Close() {
  {
    MutexLock l(mu_);
    if (q_->closed.exchange(true)) return;
    q_->ch.Close();
  }
  task_.Join();
}

}  // namespace halvern::magicsock
