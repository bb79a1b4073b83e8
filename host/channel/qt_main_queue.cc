// The Qt side of the GUI thread's queue: a posted call wakes the event loop,
// which drains our own queue.
#include <QMetaObject>
#include <QObject>

#include "host/channel/qt_main_queue.h"

namespace velmora::channel {
namespace {

class QtMainQueue final : public MainQueue {
 public:
  explicit QtMainQueue(std::shared_ptr<halvern::qvtime::Clock> clock)
      : MainQueue(std::move(clock)), waker_(new QObject) {}
  ~QtMainQueue() override { waker_->deleteLater(); }

 private:
  void Wake() override {
    std::weak_ptr<MainQueue> weak = weak_from_this();
    QMetaObject::invokeMethod(
        waker_,
        [weak] {
          if (auto q = weak.lock()) static_cast<QtMainQueue*>(q.get())->Drain();
        },
        Qt::QueuedConnection);
  }

  // Made on the GUI thread, so the calls queued to it run there.
  QObject* const waker_;
};

}  // namespace

std::shared_ptr<MainQueue> NewQtMainQueue(std::shared_ptr<halvern::qvtime::Clock> clock) {
  return std::make_shared<QtMainQueue>(std::move(clock));
}

}  // namespace velmora::channel
