// File: wgengine/magicsock/disco_sender.h
//
// The socket's disco sender: one task that runs the socket's disco jobs
// (sealing and sending a message, or a step that must not run under the
// socket's or an endpoint's lock) one after the other, from a bounded queue.
// A job that finds the queue full is refused and counted, so a burst of
// disco from outside costs queue slots, never threads.
//
// Thread-safety: every method may be called from any task, under any lock;
// TryEnqueue never blocks. A job must not wait for the sender itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/mutex.h"
#include "base/time.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace halvern::magicsock {

// A message, with its seal, costs a job; a call-me-maybe of the most
// endpoints accepted, probed at six path MTUs, fits several times.
inline constexpr size_t kDiscoSendQueueDepth = 1024;
// A refused job is logged at most this often.
inline constexpr Duration kDiscoDropLogInterval = 5 * kSecond;

class DiscoSender {
 public:
  using Job = std::function<void()>;

  // Starts the task.
  explicit DiscoSender(size_t depth);
  // Closes.
  ~DiscoSender() { Close(); }
  DiscoSender(const DiscoSender&) = delete;
  DiscoSender& operator=(const DiscoSender&) = delete;

  // Queues job; false when the queue is full or the sender closed.
  [[nodiscard]] bool TryEnqueue(Job job) HV_EXCLUDES(mu_);
  // Jobs refused because the queue was full.
  int64_t Dropped() const { return dropped_.load(); }

  // Refuses new jobs, drops those queued and waits for the one running. A
  // job may close its own sender (its last owner may go): the task then
  // ends by itself once the job returns.
  void Close() HV_EXCLUDES(mu_);

 private:
  // Shared with the task, which may outlive the sender (see Close).
  struct Queue {
    explicit Queue(size_t depth) : ch(depth) {}
    Chan<Job> ch;
    std::atomic<bool> closed{false};
  };
  static void Run(const std::shared_ptr<Queue>& q);

  const std::shared_ptr<Queue> q_;
  std::atomic<int64_t> dropped_{0};
  // Orders sends against the close of the queue.
  Mutex mu_;
  Task task_;
};

}  // namespace halvern::magicsock
