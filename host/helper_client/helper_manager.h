// File: host/helper_client/helper_manager.h
//
// `HelperManager`: the app host's one client of the privileged helper. It
// registers the helper when a caller needs a current one, keeps one
// connection to it, and offers one blocking call per request the host sends.
// Calls never run on the GUI thread. Requests on the connection are matched
// to replies by id, so many callers may wait at once; each waits at most its
// limit, and a reply that comes later is dropped. An open connection sends a
// keep-alive of its own now and then: the helper closes idle connections,
// and undoes what a user holds when the user's last connection closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "host/helper_client/service_manager.h"
#include "host/shared/helper_protocol.h"

namespace velmora::helper {

// An error the helper or this client gave, with its domain and code
// (domain "HelperManager" for this client's own).
class HelperCallError final : public halvern::ErrorImpl {
 public:
  explicit HelperCallError(HelperError e) : error(std::move(e)) {}
  std::string Message() const override { return error.message; }
  const HelperError error;
};
halvern::Error MakeHelperError(HelperError e);

struct HelperManagerOptions {
  std::unique_ptr<ServiceManager> services;
  std::string socket_path = std::string(VelmoraHelperConstants::kSocketPath);
  halvern::Duration request_limit = std::chrono::seconds(15);
  halvern::Duration update_limit = std::chrono::seconds(60);
  // How often an open connection tells the helper it is still in use, well
  // within the helper's idle limit (a minute), so that what the app holds
  // is not undone while it runs.
  halvern::Duration keep_alive = std::chrono::seconds(20);
  // "HelperManager" log lines.
  std::function<void(const std::string&)> log;
};

class HelperManager {
 public:
  // The process's one manager: systemd's unit and the system socket, unless
  // ConfigureShared ran first (development builds: a helper started by hand).
  static HelperManager& Shared();
  static void ConfigureShared(HelperManagerOptions opts);
  // ConfigureShared for a helper started by hand on socket_path (`velmora
  // --helper-socket`): nothing to register, enabled while the socket answers.
  static void UseHandStartedHelper(const std::string& socket_path);

  explicit HelperManager(HelperManagerOptions opts);
  ~HelperManager();
  HelperManager(const HelperManager&) = delete;
  HelperManager& operator=(const HelperManager&) = delete;

  int Status();
  halvern::Result<int> RegisterIfNeeded();
  // Registers, checks the running helper's version and registers again when
  // it is another; the registration status.
  halvern::Result<int> EnsureCurrentHelper();

  halvern::Result<std::string> Version();
  // A TUN descriptor of the caller's own, the only one left open here.
  halvern::Result<int> OpenTun(int64_t mtu);
  halvern::Error PerformUpdate(const std::string& staging_app_path, const std::string& target_app_path,
                               int32_t app_pid);
  halvern::Error AssignAddress(const std::string& interface_name, const std::string& address, int64_t prefix_len);
  halvern::Error AddCorvnetRoutes(const std::string& interface_name, const std::vector<std::string>& prefixes);
  halvern::Error AddExitNodeRoutes(const std::string& interface_name);
  halvern::Error RemoveExitNodeRoutes(const std::string& interface_name);
  halvern::Error ChownStateDir(const std::string& state_dir);

 private:
  class Connection;
  struct Received {
    Reply reply;
    int fd = -1;
  };

  halvern::Result<int> Reregister();
  halvern::Result<Received> Send(Op op, nlohmann::json args, halvern::Duration limit);
  halvern::Error SendForError(Op op, nlohmann::json args, halvern::Duration limit);
  halvern::Result<std::shared_ptr<Connection>> Connect() HV_EXCLUDES(mu_);
  void DropConnection() HV_EXCLUDES(mu_);
  void Log(const std::string& line) const;

  const HelperManagerOptions opts_;
  halvern::Mutex mu_;
  std::shared_ptr<Connection> conn_ HV_GUARDED_BY(mu_);
  uint64_t next_id_ HV_GUARDED_BY(mu_) = 1;
};

}  // namespace velmora::helper
