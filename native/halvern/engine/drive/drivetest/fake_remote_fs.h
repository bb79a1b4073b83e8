// File: drive/drivetest/fake_remote_fs.h
//
// Test support (tests only): a remote drive file system that records what
// it is given and answers each request with 200 and "<path> <perms>".
#pragma once

#include <string>
#include <vector>

#include "base/mutex.h"
#include "drive/drive.h"

namespace halvern::drivetest {

class FakeRemoteFS final : public drive::FileSystemForRemote {
 public:
  Error Close() override { return Error(); }
  void ServeHTTPWithPerms(const drive::Permissions& perms, httpapi::ResponseWriter& w,
                          const httpapi::Request& r) override;
  void SetFileServerAddr(const std::string& addr) override;
  void SetShares(const std::vector<drive::Share>& shares) override;

  struct Served {
    std::string method, path;
    drive::Permissions perms;
  };
  std::vector<Served> served();
  std::string addr();
  std::vector<std::vector<drive::Share>> sharesSet();

 private:
  Mutex mu_;
  std::vector<Served> served_ HV_GUARDED_BY(mu_);
  std::string addr_ HV_GUARDED_BY(mu_);
  std::vector<std::vector<drive::Share>> shares_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::drivetest
