// File: host/channel/qt_main_queue.h
//
// The GUI thread's queue of a Qt application (library velmora_qt_main_queue).
#pragma once

#include <memory>

#include "host/channel/main_queue.h"

namespace velmora::channel {

// Made on the GUI thread once a QCoreApplication exists; its tasks run from
// that thread's event loop. Null when no wake-up descriptor can be had.
std::shared_ptr<MainQueue> NewQtMainQueue(std::shared_ptr<halvern::qvtime::Clock> clock);

}  // namespace velmora::channel
