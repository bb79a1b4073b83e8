/*
 * Sends policy log lines through Emit, which picks the destination afresh for each line. The
 * prefixed loggers are built once around it, so a test override also reaches loggers that callers
 * already hold.
 */
#include "util/syspolicy/internal/loggerx/loggerx.h"

#include <atomic>
#include <memory>

#include "base/mutex.h"

namespace halvern::loggerx {
namespace {

std::atomic<bool> debug_logging{false};

struct Sink {
  Mutex mu;
  logger::Logf override_logf HV_GUARDED_BY(mu);
};

Sink& TheSink() {
  static Sink* s = new Sink;
  return *s;
}

// The standard log, or the test's function while one is set.
void Emit(std::string_view format, logger::Args args) {
  Sink& s = TheSink();
  logger::Logf logf;
  {
    // The function is copied under the lock and called after its release, so a log function that
    // itself logs a policy line does not deadlock on mu.
    MutexLock lk(s.mu);
    logf = s.override_logf;
  }
  if (logf) {
    logf.Call(format, args);
    return;
  }
  static const logger::Logf* std_log = new logger::Logf(logger::FromLines(logger::StdLog));
  std_log->Call(format, args);
}

}  // namespace

const logger::Logf& Printf() {
  static const logger::Logf* l = new logger::Logf(logger::WithPrefix(logger::Logf(Emit), "syspolicy: "));
  return *l;
}

const logger::Logf& Verbosef() {
  // The flag is read for each line, so switching debug logging affects references handed out
  // earlier.
  static const logger::Logf* l = new logger::Logf([](std::string_view format, logger::Args args) {
    static const logger::Logf verbose = logger::WithPrefix(logger::Logf(Emit), "syspolicy: [v2] ");
    (debug_logging.load() ? Printf() : verbose).Call(format, args);
  });
  return *l;
}

void SetDebugLoggingEnabled(bool enabled) { debug_logging.store(enabled); }

ScopedLogfForTest::ScopedLogfForTest(logger::Logf logf) {
  MutexLock lk(TheSink().mu);
  TheSink().override_logf = std::move(logf);
}

// Empties the override and does not bring back an earlier one, so these scopes must not be nested.
ScopedLogfForTest::~ScopedLogfForTest() {
  MutexLock lk(TheSink().mu);
  TheSink().override_logf = logger::Logf();
}

}  // namespace halvern::loggerx
