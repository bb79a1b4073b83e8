#include "app/util/pending.h"

#include "app/util/with_timeout.h"

namespace velmora::util {

const halvern::Error& ErrGuardGone() {
  static const halvern::Error& err = *new halvern::Error(halvern::Error::New("the continuation's owner is gone"));
  return err;
}

const halvern::Error& ErrContextGone() {
  static const halvern::Error& err = *new halvern::Error(halvern::Error::New("the operation's context is gone"));
  return err;
}

const halvern::Error& ErrTimedOut() {
  static const halvern::Error& err = *new halvern::Error(halvern::Error::New("timed out"));
  return err;
}

namespace pending_internal {

void PostToGui(std::function<void()> fn) {
  // Without an application (its shutdown) there is no event loop left to run
  // anything, and the work is dropped.
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
  }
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
