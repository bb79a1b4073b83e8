#include "host/helper_client/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "base/sprintf.h"
#include "host/shared/helper_protocol.h"
#include "host/shared/tool_runner.h"

namespace velmora::helper {
namespace {

using halvern::Error;

constexpr const char* kSystemctl = "/usr/bin/systemctl";
constexpr const char* kPkexec = "/usr/bin/pkexec";

class SystemdServiceManager final : public ServiceManager {
 public:
  int Status() override { return State().status; }
  Error Register() override { return Privileged("enable"); }
  Error Unregister() override { return Privileged("disable"); }
  bool Healthy() override { return State().active; }

 private:
  static UnitState State() {
    std::optional<std::string> out = RunForStdout(
        Tool{kSystemctl, {"show", std::string(VelmoraHelperConstants::kSocketUnit), "-p",
                          "LoadState,UnitFileState,ActiveState"}});
    // No systemd (a container, a chroot) reads as a helper not found.
    return out ? ParseUnitState(*out) : UnitState{};
  }
  // The one prompt for an administrator's password.
  static Error Privileged(const char* verb) {
    // Long enough for someone to type a password.
    CapturedRun r = RunCaptured(Tool{kPkexec, {kSystemctl, verb, "--now", std::string(VelmoraHelperConstants::kSocketUnit)},
                                     std::chrono::minutes(5)});
    if (r.exit == 0) return Error();
    return halvern::Errorf("systemctl %s %s: exit %d: %s", verb, VelmoraHelperConstants::kSocketUnit, r.exit,
                           r.output.value_or(""));
  }
};

class DirectServiceManager final : public ServiceManager {
 public:
  explicit DirectServiceManager(std::string path) : path_(std::move(path)) {}
  int Status() override { return Answers() ? 1 : 3; }
  Error Register() override { return Error::New("a helper started by hand cannot be registered"); }
  Error Unregister() override { return Error::New("a helper started by hand cannot be unregistered"); }
  bool Healthy() override { return Answers(); }

 private:
  bool Answers() const {
    sockaddr_un addr{};
    if (path_.size() >= sizeof(addr.sun_path)) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }
  const std::string path_;
};

}  // namespace

UnitState ParseUnitState(const std::string& show_output) {
  std::istringstream in(show_output);
  std::string line, load, file, active;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "LoadState") load = value;
    if (key == "UnitFileState") file = value;
    if (key == "ActiveState") active = value;
  }
  UnitState s;
  if (load != "loaded") return s;
  s.status = file == "enabled" || file == "enabled-runtime" ? 1 : 0;
  s.active = active == "active";
  return s;
}

std::unique_ptr<ServiceManager> NewSystemdServiceManager() { return std::make_unique<SystemdServiceManager>(); }

std::unique_ptr<ServiceManager> NewDirectServiceManager(std::string socket_path) {
  return std::make_unique<DirectServiceManager>(std::move(socket_path));
}

}  // namespace velmora::helper
