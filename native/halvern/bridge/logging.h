// File: halvern/bridge/logging.h
//
// The bridge's log plumbing: the in-memory ring the host reads with `Logs`,
// the per-key throttle of backend lines, the per-run "backend.log" writer,
// the process log on standard error (through a queue that never blocks the
// caller) and crash capture, which points standard error at "crash.log".
//
// Every type here has its own lock and may be used with any other lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"

namespace halvern::bridge {

inline constexpr size_t kLogRingCap = 2048;
inline constexpr int64_t kBackendLogRotateBytes = 8 << 20;
inline constexpr int64_t kCrashLogKeepBytes = 8 << 20;

// One stored line; also its JSON form in `Logs`.
struct LogLine {
  uint64_t seq = 0;
  Time at;
  std::string tag;  // "backend" or "user"
  std::string text;
};

class LogRing {
 public:
  // Stores text without trailing CR/LF; a text of only line breaks is not
  // stored and takes no number.
  void Append(std::string_view tag, std::string_view text, Time now) HV_EXCLUDES(mu_);
  // The lines with seq > after, oldest first, as a JSON list.
  std::string SnapshotJSON(int64_t after) HV_EXCLUDES(mu_);
  std::vector<LogLine> Snapshot(int64_t after) HV_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::vector<LogLine> buf_ HV_GUARDED_BY(mu_) = std::vector<LogLine>(kLogRingCap);
  size_t head_ HV_GUARDED_BY(mu_) = 0;
  size_t size_ HV_GUARDED_BY(mu_) = 0;
  uint64_t seq_ HV_GUARDED_BY(mu_) = 0;
};

// At most three lines per key in a 30-second window. Keys come from the
// host too, so past kMaxKeys the keys idle for 5 minutes are dropped.
class LogThrottle {
 public:
  static constexpr Duration kWindow = std::chrono::seconds(30);
  static constexpr size_t kMaxKeys = 1024;
  static constexpr Duration kIdle = std::chrono::minutes(5);

  struct Admission {
    bool admitted = false;
    int64_t suppressed = 0;  // lines dropped in the window before this one
  };
  Admission Admit(const std::string& key, Time now) HV_EXCLUDES(mu_);
  size_t KeysForTest() HV_EXCLUDES(mu_);

 private:
  struct State {
    Time window_start;
    Time last_seen;
    int64_t seen = 0;
    int64_t suppressed = 0;
  };
  Mutex mu_;
  std::map<std::string, State> state_ HV_GUARDED_BY(mu_);
};

// "backend.log" of one run: lines go through a queue of 4,096 to one drain
// task; a full queue drops the line. Rotates to "backend.log.prev" when the
// file reaches `rotate_at` bytes.
class BackendLogSink : public std::enable_shared_from_this<BackendLogSink> {
 public:
  static std::shared_ptr<BackendLogSink> Open(const std::string& dir,
                                              int64_t rotate_at = kBackendLogRotateBytes);
  ~BackendLogSink();
  BackendLogSink(const BackendLogSink&) = delete;
  BackendLogSink& operator=(const BackendLogSink&) = delete;

  // Queues "<time> <text>\n"; dropped once closed or when the queue is full.
  void Write(std::string_view text, Time now) HV_EXCLUDES(qmu_);
  // Writes out every line queued before, then closes the file; later calls
  // do nothing.
  void Close() HV_EXCLUDES(qmu_, fmu_);
  bool broken() HV_EXCLUDES(fmu_);

  static constexpr size_t kQueue = 4096;

 private:
  explicit BackendLogSink(std::string path, int64_t rotate_at);
  void Drain();
  void WriteLine(const std::string& line) HV_REQUIRES(fmu_);

  const std::string path_;
  const int64_t rotate_at_;
  Mutex qmu_;
  CondVar qcv_;
  std::deque<std::string> queue_ HV_GUARDED_BY(qmu_);
  bool closed_ HV_GUARDED_BY(qmu_) = false;
  bool drained_ HV_GUARDED_BY(qmu_) = false;
  Mutex fmu_;
  int fd_ HV_GUARDED_BY(fmu_) = -1;
  int64_t written_ HV_GUARDED_BY(fmu_) = 0;
  bool broken_ HV_GUARDED_BY(fmu_) = false;
};

// A writer to a descriptor through a queue of chunks that never blocks the
// caller; a full queue drops the chunk and the next delivery reports the
// count. A writer lives for the life of the process: its drain task never
// ends.
class AsyncLogWriter {
 public:
  AsyncLogWriter(int fd, size_t queue);
  void Write(std::string_view bytes) HV_EXCLUDES(mu_);
  // Waits until every queued chunk is written (tests).
  void Flush() HV_EXCLUDES(mu_);

 private:
  void Drain();
  const int fd_;
  const size_t cap_;
  Mutex mu_;
  CondVar cv_;
  CondVar idle_cv_;
  std::deque<std::string> queue_ HV_GUARDED_BY(mu_);
  bool busy_ HV_GUARDED_BY(mu_) = false;
  int64_t dropped_ HV_GUARDED_BY(mu_) = 0;
};

// The process log: "YYYY/MM/DD HH:MM:SS <text>\n" to standard error, through
// the asynchronous writer once one is installed.
void ProcessLog(std::string_view text);
// Once per process: the process log goes through an AsyncLogWriter on fd.
void InstallAsyncStderr(int fd);
// Once per process: standard error is redirected into "crash.log" in dir
// (one over 8 MiB moves to "crash.log.prev" first). Returns the saved
// duplicate of the original standard error, or -1 when nothing was armed.
int InstallCrashCapture(const std::string& dir);
// The saved original standard error, or -1.
int SavedStderr();

// "crash-watch: tasks=N heap=..MB sys=..MB stack=..MB" from the allocator's
// and the kernel's counters.
std::string CrashHeartbeatLine();
// Threads of this process, from /proc/self/status (at least 1).
int64_t ProcessThreads();

// Stack traces of the calling thread, at most 64 KiB.
std::string StackText();

// "2025-03-07T09:05:01.042+01:00" in local time.
std::string BackendLogTime(Time t);

}  // namespace halvern::bridge
