#include "hostinfo/hostinfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/mutex.h"
#include "envknob/envknob.h"
#include "util/cloudenv/cloudenv.h"
#include "util/dnsname/dnsname.h"
#include "version/version.h"

namespace halvern::hostinfo {
namespace {

struct State {
  Mutex mu;
  std::string package HV_GUARDED_BY(mu);
  std::vector<std::function<void(corvcfg::Hostinfo&)>> hooks HV_GUARDED_BY(mu);
};

State& state() {
  static auto* s = new State;
  return *s;
}

std::string Machine() {
  static const std::string machine = [] {
    utsname u{};
    return uname(&u) == 0 ? std::string(u.machine) : std::string();
  }();
  return machine;
}

// The running executable's file name; a relative path resolves against the
// working directory the process started in, which /proc/self/exe already did.
std::string ExecutableName() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.filename().string();
}

}  // namespace

std::string Hostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

std::string OSVersionFromOSRelease(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "VERSION_ID=";
    if (!line.starts_with(kKey)) continue;
    std::string v = line.substr(kKey.size());
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

std::string GetOSVersion() {
  static const std::string v = [] {
    std::ifstream f("/etc/os-release");
    if (!f) return std::string();
    std::ostringstream s;
    s << f.rdbuf();
    return OSVersionFromOSRelease(s.str());
  }();
  return v;
}

EnvType EnvTypeFrom(const std::function<std::string(const std::string&)>& lookup) {
  auto set = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (lookup(n).empty()) return false;
    }
    return true;
  };
  if (set({"K_REVISION", "K_CONFIGURATION", "K_SERVICE", "PORT"})) return "kn";
  if (set({"AWS_LAMBDA_FUNCTION_NAME", "AWS_LAMBDA_FUNCTION_VERSION", "AWS_LAMBDA_INITIALIZATION_TYPE",
           "AWS_LAMBDA_RUNTIME_API"})) {
    return "lm";
  }
  if (set({"PORT", "DYNO"})) return "hr";
  if (set({"APPSVC_RUN_ZIP", "WEBSITE_STACK", "WEBSITE_AUTH_AUTO_AAD"})) return "az";
  if (lookup("AWS_EXECUTION_ENV") == "AWS_ECS_FARGATE") return "fg";
  if (set({"FLY_APP_NAME", "FLY_REGION"})) return "fly";
  if (set({"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"})) return "k8s";
  if (lookup("QV_HOST_ENV") == "dde") return "dde";
  if (set({"REPL_OWNER", "REPL_SLUG"})) return "repl";
  if (set({"SUPERVISOR_TOKEN"}) || set({"HASSIO_TOKEN"})) return "haao";
  return "";
}

EnvType GetEnvType() {
  static const EnvType e = EnvTypeFrom([](const std::string& name) { return envknob::Getenv(name); });
  return e;
}

void SetPackage(std::string_view pkg) {
  MutexLock lk(state().mu);
  state().package = pkg;
}

std::string Package() {
  State& s = state();
  {
    MutexLock lk(s.mu);
    if (!s.package.empty()) return s.package;
  }
  std::string name = ExecutableName();
  MutexLock lk(s.mu);
  if (s.package.empty()) s.package = name;  // a concurrent SetPackage wins
  return s.package;
}

void RegisterHostinfoNewHook(std::function<void(corvcfg::Hostinfo&)> hook) {
  MutexLock lk(state().mu);
  state().hooks.push_back(std::move(hook));
}

corvcfg::Hostinfo New() {
  static const std::function<bool()> no_logs = envknob::RegisterBool("QV_NO_LOGS_NO_SUPPORT");
  corvcfg::Hostinfo hi;
  hi.IPNVersion = version::Long();
  hi.Hostname = dnsname::FirstLabel(Hostname());
  hi.OS = version::OS();
  hi.OSVersion = GetOSVersion();
  hi.Env = GetEnvType();
  hi.Package = Package();
  hi.GoArch = "amd64";
  hi.GoArchVar = HALVERN_ARCH_VARIANT;
  hi.GoVersion = HALVERN_TOOLCHAIN_VERSION;
  hi.Machine = Machine();
  hi.Cloud = cloudenv::Get();
  hi.NoLogsNoSupport = no_logs();
  hi.AllowsUpdate = envknob::AllowsRemoteUpdate();

  std::vector<std::function<void(corvcfg::Hostinfo&)>> hooks;
  {
    MutexLock lk(state().mu);
    hooks = state().hooks;
  }
  for (const auto& h : hooks) h(hi);
  return hi;
}

bool IsInVM86() {
  static const bool v = New().DeviceModel == "copy-v86";
  return v;
}

}  // namespace halvern::hostinfo
