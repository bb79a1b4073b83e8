#include "runtime/stackdump/stackdump.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

// Outside the anonymous namespace so that -rdynamic exports its name.
namespace halvern::stackdump::testing {

// Sleeps in short naps until released; each nap is a point where even a
// sanitizer runtime that defers signals delivers them.
[[gnu::noinline]] void ParkedForStackdump(const std::atomic<bool>* release, std::atomic<pid_t>* tid) {
  tid->store(static_cast<pid_t>(syscall(SYS_gettid)));
  while (!release->load()) usleep(1000);
  asm volatile("" ::: "memory");  // no tail call: the frame must stay
}

}  // namespace halvern::stackdump::testing

namespace halvern::stackdump {
namespace {

// A named thread parked in ParkedForStackdump, optionally with every signal
// blocked.
class ParkedThread {
 public:
  ParkedThread(const char* name, bool block_signals) {
    thread_ = std::thread([this, name, block_signals] {
      pthread_setname_np(pthread_self(), name);
      if (block_signals) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
      }
      testing::ParkedForStackdump(&release_, &tid_);
    });
    while (tid_.load() == 0) std::this_thread::yield();
  }
  ~ParkedThread() {
    release_.store(true);
    thread_.join();
  }
  pid_t tid() const { return tid_.load(); }

 private:
  std::atomic<bool> release_{false};
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

std::string BlockOf(const std::string& dump, pid_t tid) {
  const size_t start = dump.find("task " + std::to_string(tid) + " [");
  if (start == std::string::npos) return "";
  const size_t end = dump.find("\n\n", start);
  return dump.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(StackdumpTest, AllThreadsShowsParkedThreadInItsFunction) {
  ParkedThread parked("parked-dump", false);
  const std::string dump = AllThreads();
  const std::string block = BlockOf(dump, parked.tid());
  ASSERT_FALSE(block.empty()) << dump;
  EXPECT_EQ(block.rfind("task " + std::to_string(parked.tid()) + " [parked-dump]:\n", 0), 0u) << block;
  EXPECT_NE(block.find("ParkedForStackdump"), std::string::npos) << block;
  // The dumping thread is in the dump too, answered without a signal.
  EXPECT_NE(BlockOf(dump, static_cast<pid_t>(syscall(SYS_gettid))).find("AllThreads"), std::string::npos) << dump;
}

TEST(StackdumpTest, ThreadThatBlocksTheSignalHasNoAnswer) {
  ParkedThread deaf("deaf-dump", true);
  const std::string block = BlockOf(AllThreads(), deaf.tid());
  EXPECT_EQ(block, "task " + std::to_string(deaf.tid()) + " [deaf-dump]:\n(no answer)\n");
}

TEST(StackdumpTest, CurrentThreadIsOneBlock) {
  const std::string dump = CurrentThread();
  EXPECT_EQ(dump.rfind("task " + std::to_string(syscall(SYS_gettid)) + " [", 0), 0u) << dump;
  EXPECT_EQ(dump.find("\n\n"), std::string::npos);
  EXPECT_NE(dump.find("CurrentThread"), std::string::npos) << dump;
}

}  // namespace
}  // namespace halvern::stackdump
