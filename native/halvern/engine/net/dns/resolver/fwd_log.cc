#include "net/dns/resolver/fwd_log.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/html.h"
#include "base/sprintf.h"
#include "health/health.h"
#include "qvweb/debug.h"

namespace halvern::resolver {
namespace {

constexpr int64_t kDefaultLen = 100;
constexpr int64_t kMaxLen = 10000;

// The process's current log, swapped whole; a query may still record into
// a log the page has just replaced.
struct CurrentLog {
  Mutex mu;
  std::shared_ptr<fwdLog> log HV_GUARDED_BY(mu);
};

CurrentLog& fwdLogCurrent() {
  static auto* c = new CurrentLog();
  return *c;
}

int64_t ringLength(const std::string& text) {
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n <= 0) return kDefaultLen;
  return std::min<long long>(n, kMaxLen);
}

}  // namespace

void fwdLog::addName(std::string name) {
  MutexLock l(mu_);
  if (ent_.empty()) return;
  ent_[pos_] = fwdLogEntry{std::move(name), Time::Now()};
  pos_ = (pos_ + 1) % ent_.size();
}

void fwdLog::ServeHTTP(httpapi::ResponseWriter& w, const httpapi::Request&) {
  MutexLock l(mu_);
  std::string page = "<html><h1>DNS forwards</h1>";
  const Time now = Time::Now();
  for (size_t i = 0; i < ent_.size(); i++) {
    const fwdLogEntry& e = ent_[(pos_ + i) % ent_.size()];
    if (e.Domain.empty()) continue;
    const Duration ago = std::chrono::round<std::chrono::seconds>(now.Sub(e.Time));
    page += Sprintf("%v ago: %v<br>\n", ago, HTMLEscape(e.Domain));
  }
  w.Write(page);
}

std::shared_ptr<fwdLog> currentFwdLog() {
  CurrentLog& c = fwdLogCurrent();
  MutexLock l(c.mu);
  return c.log;
}

void serveFwdLogPage(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  const auto n = static_cast<size_t>(ringLength(r.FormValue("n")));
  std::shared_ptr<fwdLog> log;
  {
    CurrentLog& c = fwdLogCurrent();
    MutexLock l(c.mu);
    if (!c.log || c.log->size() != n) c.log = std::make_shared<fwdLog>(n);
    log = c.log;
  }
  log->ServeHTTP(w, r);
}

void registerFwdLogPage() {
  static std::once_flag once;
  std::call_once(once, [] { health::RegisterDebugHandler("dnsfwd", serveFwdLogPage); });
}

}  // namespace halvern::resolver
