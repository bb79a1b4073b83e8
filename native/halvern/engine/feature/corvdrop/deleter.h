// File: feature/corvdrop/deleter.h
//
// Removes partial files of broken transfers and files marked as deleted one
// hour after they were queued, retrying failures an hour later; at start it
// queues what earlier runs left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/time.h"
#include "feature/corvdrop/fileops.h"
#include "qvtime/clock.h"
#include "runtime/task.h"
#include "types/logger/logger.h"

namespace halvern::corvdrop {

inline constexpr Duration kDeleteDelay = 3600 * kSecond;

struct deleteFile {
  std::string name;
  Time inserted;
};

// Runs fn (which may call Insert) unless a transfer of (sender ID, base name)
// is registered, holding the transfer table's lock while it decides.
using UnlessTransferringFunc =
    std::function<void(const std::string& id, const std::string& name, const std::function<void()>& fn)>;

class fileDeleter {
 public:
  struct Options {
    logger::Logf logf;
    std::shared_ptr<qvtime::Clock> clock;
    std::shared_ptr<FileOps> fs;
    // Whether the root ever received a file; the start-up scan runs only then.
    bool scan = false;
    UnlessTransferringFunc unlessTransferring;
  };
  fileDeleter() = default;
  ~fileDeleter() { Shutdown(); }
  fileDeleter(const fileDeleter&) = delete;
  fileDeleter& operator=(const fileDeleter&) = delete;

  void Init(Options opts, std::function<void(const std::string&)> event);
  void Insert(const std::string& name);
  void Remove(const std::string& name);
  // Stops the timer and waits for the scan; queued files stay on disk.
  void Shutdown();

 private:
  // Shared with timer callbacks, which may fire after Shutdown.
  struct state : std::enable_shared_from_this<state> {
    logger::Logf logf;
    std::shared_ptr<qvtime::Clock> clock;
    std::shared_ptr<FileOps> fs;
    std::function<void(const std::string&)> event;
    Mutex mu;
    bool shutdown HV_GUARDED_BY(mu) = false;
    std::list<deleteFile> queue HV_GUARDED_BY(mu);
    std::map<std::string, std::list<deleteFile>::iterator> byName HV_GUARDED_BY(mu);
    std::shared_ptr<qvtime::TimerController> timer HV_GUARDED_BY(mu);
    uint64_t gen HV_GUARDED_BY(mu) = 0;

    void insertLocked(const std::string& name) HV_REQUIRES(mu);
    void armLocked(Duration d) HV_REQUIRES(mu);
    void stopTimerLocked() HV_REQUIRES(mu);
    static void waitAndDelete(const std::shared_ptr<state>& s, uint64_t g);
  };
  void fullScan(const UnlessTransferringFunc& unlessTransferring);

  std::shared_ptr<state> s_;
  TaskGroup group_;
};

}  // namespace halvern::corvdrop
