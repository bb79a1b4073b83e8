// File: net/dns/resolver/fwd_log.h
//
// The ring of recently forwarded names behind the "dnsfwd" debug page. It
// exists only once the page has been opened: until then nothing is kept.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "net/httpapi/httpapi.h"

namespace halvern::resolver {

struct fwdLogEntry {
  std::string Domain;  // empty: slot unused
  halvern::Time Time;
};

class fwdLog {
 public:
  explicit fwdLog(size_t n) : n_(n), ent_(n) {}
  size_t size() const { return n_; }
  void addName(std::string name) HV_EXCLUDES(mu_);
  // The page, oldest name first.
  void ServeHTTP(httpapi::ResponseWriter& w, const httpapi::Request& r) HV_EXCLUDES(mu_);

 private:
  const size_t n_;  // the ring's fixed length
  Mutex mu_;
  size_t pos_ HV_GUARDED_BY(mu_) = 0;
  std::vector<fwdLogEntry> ent_ HV_GUARDED_BY(mu_);
};

// The current log; none until the page was first requested.
std::shared_ptr<fwdLog> currentFwdLog();
// The page handler: ?n= sets the ring's length (100 when absent or not
// positive, at most 10000); a new length starts a new, empty log.
void serveFwdLogPage(httpapi::ResponseWriter& w, const httpapi::Request& r);
// Registers "dnsfwd" with the health package's debug pages, once.
void registerFwdLogPage();

}  // namespace halvern::resolver
