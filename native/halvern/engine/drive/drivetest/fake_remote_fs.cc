/*
 * Records calls under one mutex, so that tests can read them from other threads, and answers
 * requests with the path and the permissions given.
 */
#include "drive/drivetest/fake_remote_fs.h"

#include "base/sprintf.h"

namespace halvern::drivetest {

void FakeRemoteFS::ServeHTTPWithPerms(const drive::Permissions& perms, httpapi::ResponseWriter& w,
                                      const httpapi::Request& r) {
  {
    // The lock covers only the recording; the response is written after it is released.
    MutexLock l(mu_);
    served_.push_back({r.method, r.path, perms});
  }
  std::string body = r.path;
  // With docs at 2, a request for /a is answered "/a docs=2".
  for (const auto& [name, p] : perms) body += Sprintf(" %s=%d", name, p);
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  w.Write(body);
}

void FakeRemoteFS::SetFileServerAddr(const std::string& addr) {
  MutexLock l(mu_);
  addr_ = addr;
}

void FakeRemoteFS::SetShares(const std::vector<drive::Share>& shares) {
  MutexLock l(mu_);
  // Appends rather than replaces, so tests can count the calls.
  shares_.push_back(shares);
}

std::vector<FakeRemoteFS::Served> FakeRemoteFS::served() {
  MutexLock l(mu_);
  return served_;
}

std::string FakeRemoteFS::addr() {
  MutexLock l(mu_);
  return addr_;
}

std::vector<std::vector<drive::Share>> FakeRemoteFS::sharesSet() {
  MutexLock l(mu_);
  return shares_;
}

}  // namespace halvern::drivetest
