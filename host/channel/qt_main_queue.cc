// The Qt side of the GUI thread's queue: an eventfd wakes the event loop,
// which drains our own queue. Posters only write the descriptor, so nothing
// of Qt's (its event queue and locks, which ThreadSanitizer cannot see into)
// passes between threads.
#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cstdint>

#include "host/channel/qt_main_queue.h"

namespace velmora::channel {
namespace {

// Lives on the GUI thread and is deleted there; it closes the descriptor
// with it, so the event loop never watches a closed one.
class WakeNotifier final : public QSocketNotifier {
 public:
  explicit WakeNotifier(int fd) : QSocketNotifier(fd, QSocketNotifier::Read), fd_(fd) {}
  ~WakeNotifier() override { close(fd_); }

 private:
  const int fd_;
};

class QtMainQueue final : public MainQueue {
 public:
  QtMainQueue(std::shared_ptr<halvern::qvtime::Clock> clock, int fd)
      : MainQueue(std::move(clock)), fd_(fd), notifier_(new WakeNotifier(fd)) {}
  ~QtMainQueue() override { notifier_->deleteLater(); }

  // On the GUI thread, once the queue is shared.
  void Connect() {
    QObject::connect(notifier_, &QSocketNotifier::activated, [weak = weak_from_this(), fd = fd_] {
      uint64_t count;
      // Resets the count; nothing to read means an earlier activation took it.
      [[maybe_unused]] ssize_t n = read(fd, &count, sizeof(count));
      if (auto q = weak.lock()) static_cast<QtMainQueue*>(q.get())->Drain();
    });
  }

 private:
  void Wake() override {
    const uint64_t one = 1;
    // Fails only on a full count, when the loop is being woken anyway.
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof(one));
  }

  const int fd_;
  WakeNotifier* const notifier_;
};

}  // namespace

std::shared_ptr<MainQueue> NewQtMainQueue(std::shared_ptr<halvern::qvtime::Clock> clock) {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  auto q = std::make_shared<QtMainQueue>(std::move(clock), fd);
  q->Connect();
  return q;
}

}  // namespace velmora::channel
