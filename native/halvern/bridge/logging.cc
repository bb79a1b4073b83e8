/*
 * Carries log text from callers to memory, files and standard error without making them wait for
 * slow output. The ring and the throttle work entirely under their own mutex, while the two
 * writers queue lines under a lock and let a detached thread do the writing. Process lines go
 * straight to descriptor 2 until an asynchronous writer is published through an atomic pointer.
 * Crash capture replaces descriptor 2 itself and keeps a duplicate of the old one, so a writer
 * meant for the original stream needs that duplicate.
 */
#include "base/ascii.h"
#include "halvern/bridge/logging.h"

#include <fcntl.h>
#include <execinfo.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/sprintf.h"

namespace halvern::bridge {
namespace {

// The offset is looked up for the given instant, not for now, so a line logged before a
// daylight-saving change keeps the offset it had.
int32_t LocalOffset(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  localtime_r(&t, &tm);
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Continues after partial writes and retries when a signal interrupts. On false, part of the data
// may already be written.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string BackendLogTime(Time t) {
  time_t sec = static_cast<time_t>(t.Unix());
  struct tm tm {};
  localtime_r(&sec, &tm);
  char buf[64];
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is printed separately, so the offset is made positive before it is split: -12600
  // seconds prints as -03:30.
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, t.Nanosecond() / 1000000, sign,
                off / 3600, (off % 3600) / 60);
  return buf;
}

// ---- ring ----

void LogRing::Append(std::string_view tag, std::string_view text, Time now) {
  text = ascii::TrimRight(text, "\r\n");
  if (text.empty()) return;
  MutexLock l(mu_);
  // Numbers start at 1, so Snapshot(0) returns everything held.
  ++seq_;
  buf_[head_] = LogLine{seq_, now, std::string(tag), std::string(text)};
  head_ = (head_ + 1) % kLogRingCap;
  if (size_ < kLogRingCap) ++size_;
}

std::vector<LogLine> LogRing::Snapshot(int64_t after) {
  if (after < 0) after = 0;
  std::vector<LogLine> out;
  MutexLock l(mu_);
  out.reserve(size_);
  for (size_t i = 0; i < size_; ++i) {
    // The oldest line sits size_ slots behind head_; adding the capacity first keeps the unsigned
    // sum from wrapping. After 3000 appends head_ is 952 and size_ is 2048, so i = 0 reads slot
    // 952, which holds seq 953.
    const LogLine& ln = buf_[(head_ + kLogRingCap - size_ + i) % kLogRingCap];
    if (ln.seq > static_cast<uint64_t>(after)) out.push_back(ln);
  }
  return out;
}

// Snapshot takes the lock itself and returns copies, so formatting runs without holding up Append.
std::string LogRing::SnapshotJSON(int64_t after) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const LogLine& ln : Snapshot(after)) {
    arr.push_back({{"seq", ln.seq},
                   {"at", ln.at.WithZoneOffset(LocalOffset(ln.at.Unix())).FormatRFC3339Nano()},
                   {"tag", ln.tag},
                   {"text", ln.text}});
  }
  // Log text may hold invalid UTF-8; the default handler would throw on it, while this one puts in
  // replacement characters.
  return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- throttle ----

LogThrottle::Admission LogThrottle::Admit(const std::string& key, Time now) {
  // The window starts at a key's first line and is not aligned to the clock. With five calls at
  // once, three are admitted and two counted; the first call 30 seconds or more after the start
  // opens a new window and returns {true, 2}.
  MutexLock l(mu_);
  auto it = state_.find(key);
  if (it == state_.end()) {
    // The limit is soft: idle keys are swept only when a new key arrives at a full map, and if
    // none is idle the map still grows.
    if (state_.size() >= kMaxKeys) {
      std::erase_if(state_, [&](const auto& kv) { return now.Sub(kv.second.last_seen) >= kIdle; });
    }
    it = state_.emplace(key, State{now, now, 0, 0}).first;
  }
  State& s = it->second;
  // Refused lines refresh this too, so a key that is constantly throttled never counts as idle.
  s.last_seen = now;
  if (now.Sub(s.window_start) < kWindow) {
    ++s.seen;
    if (s.seen > 3) {
      ++s.suppressed;
      return {false, 0};
    }
    int64_t n = s.suppressed;
    s.suppressed = 0;
    return {true, n};
  }
  int64_t n = s.suppressed;
  s.window_start = now;
  s.seen = 1;
  s.suppressed = 0;
  return {true, n};
}

size_t LogThrottle::KeysForTest() {
  MutexLock l(mu_);
  return state_.size();
}

// ---- backend.log ----

BackendLogSink::BackendLogSink(std::string path, int64_t rotate_at)
    : path_(std::move(path)), rotate_at_(rotate_at) {}

std::shared_ptr<BackendLogSink> BackendLogSink::Open(const std::string& dir, int64_t rotate_at) {
  std::shared_ptr<BackendLogSink> s(new BackendLogSink(dir + "/backend.log", rotate_at));
  {
    MutexLock l(s->fmu_);
    s->fd_ = ::open(s->path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (s->fd_ < 0) {
      s->broken_ = true;
    } else {
      struct stat st {};
      // An existing file is appended to, so its present size counts towards rotation.
      if (::fstat(s->fd_, &st) == 0) s->written_ = st.st_size;
    }
  }
  // The drain task holds the sink until the queue is closed and empty.
  std::thread([s] { s->Drain(); }).detach();
  return s;
}

// Drain's thread owns a reference, so this runs only after that thread has let go of the sink.
BackendLogSink::~BackendLogSink() {
  MutexLock l(fmu_);
  if (fd_ >= 0) ::close(fd_);
}

void BackendLogSink::Write(std::string_view text, Time now) {
  std::string line = BackendLogTime(now);
  line += ' ';
  line += text;
  line += '\n';
  MutexLock l(qmu_);
  if (closed_ || queue_.size() >= kQueue) return;
  queue_.push_back(std::move(line));
  // One wake-up is enough: Close also waits on qcv_, but only after setting closed_, and from then
  // on Write returns before signalling.
  qcv_.Signal();
}

void BackendLogSink::Drain() {
  for (;;) {
    std::string line;
    {
      MutexLock l(qmu_);
      qcv_.Wait(qmu_, [&]() HV_NO_THREAD_SAFETY_ANALYSIS { return closed_ || !queue_.empty(); });
      if (queue_.empty()) {
        // Each line is written before the queue is looked at again, so an empty queue here means
        // the last one has been dealt with.
        drained_ = true;
        qcv_.SignalAll();
        return;
      }
      line = std::move(queue_.front());
      queue_.pop_front();
    }
    // qmu_ is already released, so a slow disk does not block Write.
    MutexLock l(fmu_);
    WriteLine(line);
  }
}

// The size is checked after the write, so a line is never split between files and the old file may
// end slightly over the limit. A failed write or reopen sets broken_, and later lines are
// discarded.
void BackendLogSink::WriteLine(const std::string& line) {
  if (broken_ || fd_ < 0) return;
  if (!WriteAll(fd_, line)) {
    broken_ = true;
    ::close(fd_);
    fd_ = -1;
    return;
  }
  written_ += static_cast<int64_t>(line.size());
  if (written_ < rotate_at_) return;
  ::close(fd_);
  const std::string prev = path_ + ".prev";
  ::unlink(prev.c_str());
  // If the rename fails the count stays, so the next line tries to rotate again.
  if (::rename(path_.c_str(), prev.c_str()) == 0) written_ = 0;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) broken_ = true;
}

void BackendLogSink::Close() {
  {
    MutexLock l(qmu_);
    if (closed_) return;
    closed_ = true;
    qcv_.SignalAll();
    // Waiting releases qmu_, which Drain needs to empty the queue. The file is closed only
    // afterwards, or the remaining lines would be lost.
    qcv_.Wait(qmu_, [&]() HV_NO_THREAD_SAFETY_ANALYSIS { return drained_; });
  }
  MutexLock l(fmu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool BackendLogSink::broken() {
  MutexLock l(fmu_);
  return broken_;
}

// ---- asynchronous standard error ----

AsyncLogWriter::AsyncLogWriter(int fd, size_t queue) : fd_(fd), cap_(queue) {
  std::thread([this] { Drain(); }).detach();
}

void AsyncLogWriter::Write(std::string_view bytes) {
  MutexLock l(mu_);
  if (queue_.size() >= cap_) {
    ++dropped_;
    return;
  }
  queue_.emplace_back(bytes);
  cv_.Signal();
}

void AsyncLogWriter::Flush() {
  MutexLock l(mu_);
  // An empty queue is not enough, as the last chunk may have been taken but not yet written; busy_
  // covers that gap.
  idle_cv_.Wait(mu_, [&]() HV_NO_THREAD_SAFETY_ANALYSIS { return queue_.empty() && !busy_; });
}

void AsyncLogWriter::Drain() {
  for (;;) {
    std::string chunk;
    int64_t dropped = 0;
    {
      MutexLock l(mu_);
      busy_ = false;
      idle_cv_.SignalAll();
      cv_.Wait(mu_, [&]() HV_NO_THREAD_SAFETY_ANALYSIS { return !queue_.empty(); });
      chunk = std::move(queue_.front());
      queue_.pop_front();
      // Taking the count and clearing it under the lock reports each drop once.
      dropped = std::exchange(dropped_, 0);
      busy_ = true;
    }
    if (dropped > 0) {
      WriteAll(fd_, Sprintf("[halvern] dropped %d log line(s) while the stderr reader was stalled\n", dropped));
    }
    WriteAll(fd_, chunk);
  }
}

namespace {
// Process-wide; never destroyed, as detached tasks may log while the process
// exits.
std::atomic<AsyncLogWriter*> g_async_stderr{nullptr};
std::once_flag g_async_once;
std::once_flag g_crash_once;
std::atomic<int> g_saved_stderr{-1};
}  // namespace

void ProcessLog(std::string_view text) {
  const Time now = Time::Now();
  time_t sec = static_cast<time_t>(now.Unix());
  struct tm tm {};
  localtime_r(&sec, &tm);
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = prefix;
  line += ascii::TrimRight(text, "\r\n");
  line += '\n';
  // The acquire load pairs with the release store in InstallAsyncStderr, so a non-null pointer
  // leads to a fully built writer.
  if (AsyncLogWriter* w = g_async_stderr.load(std::memory_order_acquire)) {
    w->Write(line);
  } else {
    WriteAll(2, line);
  }
}

void InstallAsyncStderr(int fd) {
  std::call_once(g_async_once, [fd] { g_async_stderr.store(new AsyncLogWriter(fd, 8192), std::memory_order_release); });
}

int SavedStderr() { return g_saved_stderr.load(); }

int InstallCrashCapture(const std::string& dir) {
  // An early return still uses up the once_flag, so a failed attempt is not repeated by later
  // calls.
  std::call_once(g_crash_once, [&dir] {
    const std::string path = dir + "/crash.log";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > kCrashLogKeepBytes) {
      ::rename(path.c_str(), (path + ".prev").c_str());
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_SYNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // The lower bound of 3 keeps the duplicate out of the standard descriptors' slots.
    int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    WriteAll(fd, Sprintf("=== crash capture armed: pid=%d ===\n", static_cast<int64_t>(::getpid())));
    // dup2 does not copy close-on-exec, so descriptor 2 stays open in programs started later.
    if (::dup2(fd, 2) < 0) {
      ::close(fd);
      if (saved >= 0) ::close(saved);
      return;
    }
    ::close(fd);
    g_saved_stderr.store(saved);
  });
  return g_saved_stderr.load();
}

int64_t ProcessThreads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      // Skips the 8 characters of "Threads:"; atoll passes over the blanks that follow.
      int64_t n = std::atoll(line.c_str() + 8);
      return n < 1 ? 1 : n;
    }
  }
  return 1;
}

std::string CrashHeartbeatLine() {
  struct mallinfo2 mi = mallinfo2();
  // Blocks obtained by mmap are counted apart from the arenas, so hblkhd is added to both sums.
  // The shift by 20 rounds down to whole MiB.
  const int64_t heap = static_cast<int64_t>(mi.uordblks + mi.hblkhd) >> 20;
  const int64_t sys = static_cast<int64_t>(mi.arena + mi.hblkhd) >> 20;
  // Thread stacks are not in the allocator's counters: the default 8 MiB
  // reservation per thread is the bound.
  const int64_t tasks = ProcessThreads();
  return Sprintf("crash-watch: tasks=%d heap=%dMB sys=%dMB stack=%dMB", tasks, heap, sys, tasks * 8);
}

// The size check counts the line feed and stops before a frame that would not fit, so no line is
// cut. If the symbols cannot be allocated, the result is empty.
std::string StackText() {
  void* frames[256];
  const int n = ::backtrace(frames, 256);
  std::string out;
  char** syms = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n && syms != nullptr; ++i) {
    std::string_view s = syms[i];
    if (out.size() + s.size() + 1 > (64u << 10)) break;
    out += s;
    out += '\n';
  }
  // The strings share one allocation with the array, so only the array is freed.
  std::free(syms);
  return out;
}

}  // namespace halvern::bridge
