/*
 * Builds each log entry as one framed string and hands it to the logger's sink in a single call.
 * Log() is a logger whose sink writes to descriptor 1, while DebugLine sends an unframed line to
 * descriptor 2. Both end in WriteQuietly, which changes the signal mask of the calling thread only
 * and restores it before returning.
 */
#include "app/util/logger.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::util {
namespace {

constexpr int kFrameWidth = 80;

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarning:
      return "WARNING";
    case LogLevel::kError:
      return "ERROR";
  }
  return "LOG";
}

std::string Rule(std::string_view corner) {
  std::string line(corner);
  // Starts at 1 because the corner takes the first column: 1 corner and 79 rules make 80 columns,
  // or 240 bytes in UTF-8.
  for (int i = 1; i < kFrameWidth; ++i) line += "\u2500";
  return line + "\n";
}

// Writes all of text to fd; failures (a closed pipe, a full disk) are
// dropped. SIGPIPE stays blocked for the write, and one it raised is taken
// back, so that a reader that went away cannot end the process.
void WriteQuietly(int fd, std::string_view text) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  bool broken = false;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = n < 0 && errno == EPIPE;
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  // When the caller had SIGPIPE blocked already, a pending one may be its own and stays. Otherwise
  // it must be taken before the old mask returns, or unblocking would deliver it.
  if (broken && !sigismember(&old, SIGPIPE)) {
    const struct timespec now = {0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

void Logger::Write(LogLevel level, std::string_view message) const {
  if (!enabled_) return;
  std::string out = Rule("\u250c");
  const std::string prefix = "\u2502 " + std::string(LevelName(level)) + ": ";
  size_t start = 0;
  do {
    const size_t end = message.find('\n', start);
    out += prefix;
    out += message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    // After the last line start passes size() and ends the loop, so an empty message still gives
    // one prefixed line, and "a\n" gives two, the second empty.
    start = end == std::string_view::npos ? message.size() + 1 : end + 1;
  } while (start <= message.size());
  out += Rule("\u2514");
  sink_(out);
}

const Logger& Log() {
  static const Logger& log = *new Logger(kLogEnabled, [](std::string_view text) { WriteQuietly(1, text); });
  return log;
}

std::string DebugLineText(std::string_view component, std::string_view text) {
  return "[" + std::string(component) + "] " + std::string(text);
}

void DebugLine(std::string_view component, std::string_view text) {
  if (!kLogEnabled) return;
  WriteQuietly(2, DebugLineText(component, text) + "\n");
}

}  // namespace velmora::util
