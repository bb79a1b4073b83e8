/*
 * Collects stack traces of the process's threads by sending each one a signal whose handler
 * records its own frames. AllThreads publishes a Round through g_round, signals the listed
 * threads, and waits on a semaphore for a bounded time. It then withdraws the round, waits for
 * running handlers to leave, and formats the slots; threads that did not answer are listed as
 * such. Symbol lookup and string building happen in the dumping thread, outside the handler.
 */
#include "runtime/stackdump/stackdump.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/check.h"
#include "base/mutex.h"

namespace halvern::stackdump {
namespace {

constexpr int kMaxFrames = 64;
constexpr int kAnswerWaitSeconds = 1;

// A function because SIGRTMIN is a run-time value in glibc, not a constant.
int DumpSignal() { return SIGRTMIN + 6; }

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

struct Slot {
  pid_t tid = 0;
  int frames_len = 0;
  void* frames[kMaxFrames];
  // Set after frames and frames_len are written; the release store and the reader's acquire load
  // make those visible before they are used.
  std::atomic<bool> answered{false};
};

// One dump in progress: the threads asked and the count of answers.
struct Round {
  Slot* slots;
  size_t len;
  sem_t answers;
};

std::atomic<Round*> g_round{nullptr};
// Handlers between their first and last touch of g_round; the dumper waits
// for zero before it frees a round.
std::atomic<int> g_in_handler{0};

void OnDumpSignal(int) {
  const int saved_errno = errno;
  // Counted before g_round is read. The dumper clears g_round and then waits for zero, so a
  // handler that got hold of the round is always waited for.
  g_in_handler.fetch_add(1);
  if (Round* r = g_round.load()) {
    const pid_t me = CurrentTid();
    for (size_t i = 0; i < r->len; ++i) {
      Slot& s = r->slots[i];
      if (s.tid != me) continue;
      // A signal left over from an earlier dump can arrive during this one. Answering once per
      // slot keeps the semaphore count equal to the number of threads that answered.
      if (!s.answered.load(std::memory_order_relaxed)) {
        s.frames_len = backtrace(s.frames, kMaxFrames);
        s.answered.store(true, std::memory_order_release);
        sem_post(&r->answers);
      }
      break;
    }
  }
  g_in_handler.fetch_sub(1);
  // The interrupted code may be about to read errno, so the handler puts it back.
  errno = saved_errno;
}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace loads the unwinder and allocates; do it here so
    // the handler never does.
    void* warm[4];
    backtrace(warm, 4);
    struct sigaction sa = {};
    sa.sa_handler = OnDumpSignal;
    // System calls that support it resume after the handler instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    HV_CHECK(sigaction(DumpSignal(), &sa, nullptr) == 0, "stackdump: sigaction failed");
  });
}

std::vector<pid_t> ListThreads() {
  std::vector<pid_t> tids;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return tids;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long tid = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", where strtol consumes nothing.
    if (end != e->d_name && *end == '\0' && tid > 0) tids.push_back(static_cast<pid_t>(tid));
  }
  closedir(d);
  return tids;
}

std::string ThreadName(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

// "module(mangled+0x1f) [0x...]" with the mangled name demangled.
std::string Demangled(const char* line) {
  std::string s(line);
  const size_t open = s.find('(');
  const size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  // A frame without a symbol name, such as "lib.so(+0x1f) [0x...]", has the plus right after the
  // parenthesis and is returned unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  const std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  if (status != 0 || !name) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

void AppendBlock(std::string& out, pid_t tid, void* const* frames, int len, bool answered) {
  if (!out.empty()) out += '\n';
  out += "task " + std::to_string(tid) + " [" + ThreadName(tid) + "]:\n";
  if (!answered) {
    out += "(no answer)\n";
    return;
  }
  // backtrace_symbols returns one allocated block holding both the array and the strings, so a
  // single free releases it. On failure it is null and the frames print as "?".
  std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(frames, len), &std::free);
  for (int i = 0; i < len; ++i) {
    out += "  ";
    out += names ? Demangled(names.get()[i]) : "?";
    out += '\n';
  }
}

// Waits for `want` answers until the deadline.
void AwaitAnswers(Round& r, size_t want) {
  timespec deadline;
  // sem_timedwait takes an absolute CLOCK_REALTIME time. The deadline is fixed once, so the wait
  // is bounded for the threads together, not for each.
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += kAnswerWaitSeconds;
  for (size_t got = 0; got < want;) {
    if (sem_timedwait(&r.answers, &deadline) == 0) {
      ++got;
    } else if (errno != EINTR) {
      return;
    }
  }
}

}  // namespace

std::string AllThreads() {
  // g_round has room for one round, so dumps take turns.
  static Mutex one_dump;
  MutexLock lock(one_dump);
  InstallHandler();

  const std::vector<pid_t> tids = ListThreads();
  const auto slots = std::make_unique<Slot[]>(tids.size());
  for (size_t i = 0; i < tids.size(); ++i) slots[i].tid = tids[i];
  Round round{slots.get(), tids.size(), {}};
  sem_init(&round.answers, 0, 0);
  // Published only after the slots and the semaphore are ready, since a handler may use them at
  // once.
  g_round.store(&round);

  const pid_t me = CurrentTid();
  size_t asked = 0;
  for (size_t i = 0; i < tids.size(); ++i) {
    Slot& s = slots[i];
    if (s.tid == me) {
      // The caller records itself directly and is not counted in asked, so no answer is awaited
      // from it.
      s.frames_len = backtrace(s.frames, kMaxFrames);
      s.answered.store(true);
    } else if (syscall(SYS_tgkill, getpid(), s.tid, DumpSignal()) == 0) {
      // A thread that ended after the listing makes the call fail and is not waited for.
      ++asked;
    }
  }
  AwaitAnswers(round, asked);

  // Clearing comes first: handlers that start later find no round, so once the count reaches zero
  // the semaphore and slots, which live in this call, are no longer in use.
  g_round.store(nullptr);
  while (g_in_handler.load() != 0) std::this_thread::yield();
  sem_destroy(&round.answers);

  std::string out;
  for (size_t i = 0; i < tids.size(); ++i) {
    const Slot& s = slots[i];
    AppendBlock(out, s.tid, s.frames, s.frames_len, s.answered.load(std::memory_order_acquire));
  }
  return out;
}

std::string CurrentThread() {
  void* frames[kMaxFrames];
  // Needs no signal or shared round, so it does not wait for a dump in progress.
  const int len = backtrace(frames, kMaxFrames);
  std::string out;
  AppendBlock(out, CurrentTid(), frames, len, true);
  return out;
}

}  // namespace halvern::stackdump
