#include "app/util/pending.h"

#include <QCoreApplication>
#include <atomic>

#include "host/channel/qt_main_queue.h"
#include "qvtime/clock.h"

namespace velmora::util {

const halvern::Error& ErrGuardGone() {
  static const halvern::Error& err = *new halvern::Error(halvern::Error::New("the continuation's owner is gone"));
  return err;
}

const halvern::Error& ErrContextGone() {
  static const halvern::Error& err = *new halvern::Error(halvern::Error::New("the operation's context is gone"));
  return err;
}

namespace pending_internal {

namespace {

// The queue that hands work to the GUI thread. The work waits in a queue
// under a lock and Qt only wakes the GUI thread, so every hand-over is
// ordered by locks that ThreadSanitizer sees. Made on the GUI thread as the
// application starts, and kept for the process: work may still be posted
// while it ends.
std::atomic<channel::MainQueue*> gui_queue{nullptr};

void MakeGuiQueue() {
  if (gui_queue.load() != nullptr) return;
  static const std::shared_ptr<channel::MainQueue> queue =
      channel::NewQtMainQueue(std::make_shared<halvern::qvtime::StdClock>());
  gui_queue.store(queue.get());
}
Q_COREAPP_STARTUP_FUNCTION(MakeGuiQueue)

}  // namespace

void PostToGui(std::function<void()> fn) {
  // Without an application there is no event loop to run anything, and the
  // work is dropped.
  if (QCoreApplication::instance() == nullptr) return;
  if (channel::MainQueue* queue = gui_queue.load()) queue->Post(std::move(fn));
}

halvern::Error FromCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return halvern::Error::New(e.what());
  } catch (...) {
    return halvern::Error::New("unknown exception");
  }
}

}  // namespace pending_internal
}  // namespace velmora::util
