// The system proxy: the bridge's `networksetup` table, and the two Linux
// tools that carry it out.
#include "base/ascii.h"
#include "halvern/bridge/system_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "halvern/bridge/bridge.h"

extern char** environ;

namespace halvern::bridge {
namespace {

constexpr std::string_view kLineSpace = " \t\r\n";

constexpr Duration kProgramLimit = std::chrono::seconds(10);
constexpr std::string_view kProxySchema = "org.gnome.system.proxy";

// The keys GsettingsTool changes, and so saves and restores.
struct KnownKey {
  std::string_view schema, key;
};
constexpr KnownKey kKnownKeys[] = {
    {"org.gnome.system.proxy", "mode"},        {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy.http", "host"},   {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},  {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy.socks", "host"},  {"org.gnome.system.proxy.socks", "port"},
};

// A text as a GVariant string literal.
std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

bool ParsePort(std::string_view s, int* out) {
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return false;
  *out = v;
  return true;
}

}  // namespace

std::string FindInPath(std::string_view name, std::string search_path) {
  if (search_path.empty()) {
    const char* p = std::getenv("PATH");
    search_path = p != nullptr ? p : "/usr/local/bin:/usr/bin:/bin";
  }
  size_t start = 0;
  for (;;) {
    const size_t colon = search_path.find(':', start);
    std::string dir = search_path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    const std::string cand = dir + "/" + std::string(name);
    struct stat sb {};
    if (::stat(cand.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string::npos) return "";
    start = colon + 1;
  }
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& extra_env, bool merge_stderr, Duration limit) {
  ProgramResult res;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.err = Errorf("pipe: %s", std::strerror(errno));
    return res;
  }
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& x : extra_env) {
      const size_t eq = x.find('=');
      if (eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1)) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (merge_stderr) {
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    res.err = Errorf("fork/exec %s: %s", program, std::strerror(rc));
    return res;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) {
      timed_out = true;
      break;
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    res.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    res.err = Error::New("timed out");
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    res.err = Errorf("exit status %d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    res.err = Errorf("signal: %d", WTERMSIG(status));
  }
  return res;
}

Result<std::string> NetworksetupTool::Run(const std::vector<std::string>& argv, bool merge_stderr) {
  const std::string prog = FindInPath("networksetup", search_path_);
  if (prog.empty()) return Error::New("exec: \"networksetup\": executable file not found in $PATH");
  ProgramResult r = RunProgram(prog, argv, {}, merge_stderr, kProgramLimit);
  if (!r.err) return r.out;
  const std::string out = std::string(ascii::Trim(r.out, kLineSpace));
  if (!merge_stderr || out.empty()) return r.err;
  return Errorf("%w: %s", r.err, out);
}

Result<std::string> GsettingsTool::Gsettings(const std::vector<std::string>& args) {
  const std::string prog = FindInPath("gsettings", search_path_);
  if (prog.empty()) return Error::New("exec: \"gsettings\": executable file not found in $PATH");
  ProgramResult r = RunProgram(prog, args, env_, true, kProgramLimit);
  if (!r.err) return std::string(ascii::Trim(r.out, kLineSpace));
  const std::string out = std::string(ascii::Trim(r.out, kLineSpace));
  if (out.empty()) return r.err;
  return Errorf("%w: %s", r.err, out);
}

Error GsettingsTool::SetModeLocked() {
  const bool any = on_[0] || on_[1] || on_[2];
  Result<std::string> r = Gsettings({"set", std::string(kProxySchema), "mode", any ? "'manual'" : "'none'"});
  return r.ok() ? Error() : r.error();
}

Result<std::string> GsettingsTool::Run(const std::vector<std::string>& argv, bool) {
  if (argv.empty()) return Error::New("no command");
  const std::string& cmd = argv[0];
  if (cmd == "-listallnetworkservices") {
    return std::string("An asterisk (*) denotes that a network service is disabled.\nDesktop\n");
  }
  static constexpr std::string_view kStateCmds[] = {"-setwebproxystate", "-setsecurewebproxystate",
                                                    "-setsocksfirewallproxystate"};
  static constexpr std::string_view kServerCmds[] = {"-setwebproxy", "-setsecurewebproxy", "-setsocksfirewallproxy"};
  static constexpr std::string_view kKinds[] = {"http", "https", "socks"};
  for (int i = 0; i < 3; ++i) {
    if (cmd == kStateCmds[i]) {
      if (argv.size() != 3 || (argv[2] != "on" && argv[2] != "off")) return Errorf("%s: bad arguments", cmd);
      MutexLock l(mu_);
      on_[i] = argv[2] == "on";
      if (Error err = SetModeLocked()) return err;
      return std::string();
    }
    if (cmd == kServerCmds[i]) {
      int port = 0;
      if (argv.size() != 4 || !ParsePort(argv[3], &port)) return Errorf("%s: bad arguments", cmd);
      const std::string schema = std::string(kProxySchema) + "." + std::string(kKinds[i]);
      if (Result<std::string> r = Gsettings({"set", schema, "host", Quote(argv[2])}); !r.ok()) return r.error();
      if (Result<std::string> r = Gsettings({"set", schema, "port", std::to_string(port)}); !r.ok()) return r.error();
      return std::string();
    }
  }
  if (cmd == "-setproxybypassdomains") {
    std::string list = "[";
    for (size_t i = 2; i < argv.size(); ++i) list += (i > 2 ? ", " : "") + Quote(argv[i]);
    list += "]";
    if (Result<std::string> r = Gsettings({"set", std::string(kProxySchema), "ignore-hosts", list}); !r.ok()) {
      return r.error();
    }
    return std::string();
  }
  return Errorf("%s: not supported", cmd);
}

Result<std::vector<SavedProxySetting>> ParseSavedProxySettings(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return Error::New("saved proxy settings: not a JSON object");
  std::vector<SavedProxySetting> out;
  for (const KnownKey& k : kKnownKeys) {
    auto it = j.find(std::string(k.schema) + " " + std::string(k.key));
    if (it == j.end()) continue;
    if (!it->is_string()) return Errorf("saved proxy settings: %s %s is not a text", k.schema, k.key);
    out.push_back({std::string(k.schema), std::string(k.key), it->get<std::string>()});
  }
  return out;
}

Error GsettingsTool::SaveSettings(const std::string& engine_dir) {
  const std::string path = engine_dir + "/" + std::string(kSavedProxyFile);
  if (::access(path.c_str(), F_OK) == 0) return {};  // the settings from before our first enable
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const KnownKey& k : kKnownKeys) {
    Result<std::string> v = Gsettings({"get", std::string(k.schema), std::string(k.key)});
    if (!v.ok()) return Errorf("save proxy settings: %w", v.error());
    j[std::string(k.schema) + " " + std::string(k.key)] = *v;
  }
  const std::string data = j.dump();
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("save proxy settings: %s", std::strerror(errno));
  ::fchmod(fd, 0600);
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Error::New("save proxy settings: write failed");
  }
  return {};
}

Error GsettingsTool::RestoreSettings(const std::string& engine_dir) {
  const std::string path = engine_dir + "/" + std::string(kSavedProxyFile);
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::ostringstream ss;
  ss << f.rdbuf();
  // A damaged record stays where it is for the user to look at.
  HV_ASSIGN_OR_RETURN(std::vector<SavedProxySetting> saved, ParseSavedProxySettings(ss.str()));
  for (const SavedProxySetting& s : saved) {
    if (Result<std::string> r = Gsettings({"set", s.schema, s.key, s.value}); !r.ok()) {
      return Errorf("restore proxy settings: %w", r.error());
    }
  }
  ::unlink(path.c_str());
  MutexLock l(mu_);
  on_[0] = on_[1] = on_[2] = false;
  return {};
}

std::shared_ptr<ProxyTool> DefaultProxyTool() {
  if (!FindInPath("networksetup").empty()) return std::make_shared<NetworksetupTool>();
  if (const std::string gs = FindInPath("gsettings"); !gs.empty()) {
    ProgramResult r = RunProgram(gs, {"list-keys", std::string(kProxySchema)}, {}, false, kProgramLimit);
    if (!r.err) return std::make_shared<GsettingsTool>();
  }
  return std::make_shared<NetworksetupTool>();
}

// ---- the bridge's side ----

std::shared_ptr<ProxyTool> Bridge::Proxies() {
  {
    MutexLock l(mu_);
    if (proxy_tool_) return proxy_tool_;
  }
  std::shared_ptr<ProxyTool> t = opts_.proxy_tool ? opts_.proxy_tool : DefaultProxyTool();
  MutexLock l(mu_);
  if (!proxy_tool_) proxy_tool_ = t;
  return proxy_tool_;
}

void Bridge::RecoverSystemProxy() {
  {
    MutexLock l(mu_);
    if (system_proxy_active_) return;
  }
  Result<std::string> dir = ResolveStateDir(state_dir_, opts_.user_config_dir);
  if (!dir.ok() || ::access((*dir + "/" + std::string(kSavedProxyFile)).c_str(), F_OK) != 0) return;
  if (Error err = Proxies()->RestoreSettings(*dir)) {
    backendLogf("proxy: restoring the settings of an earlier run failed: %v", err);
  } else {
    userLogf("proxy: restored the desktop's proxy settings left by an earlier run");
  }
}

namespace {

// host and port of a "host:port" proxy address (the host in brackets when
// it holds colons); the refusal's text otherwise.
std::optional<std::string> SplitProxyAddress(const std::string& proxy_url, std::string* host, std::string* port) {
  if (proxy_url.empty()) return "proxyUrl is empty";
  const size_t colon = proxy_url.rfind(':');
  if (colon == std::string::npos) return "invalid proxyUrl: address " + proxy_url + ": missing port in address";
  *host = proxy_url.substr(0, colon);
  *port = proxy_url.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  } else if (host->find(':') != std::string::npos) {
    return "invalid proxyUrl: address " + proxy_url + ": too many colons in address";
  }
  if (host->find_first_of("[]/") != std::string::npos || port->find_first_of("[]:/") != std::string::npos) {
    return "invalid proxyUrl: address " + proxy_url + ": unexpected characters in address";
  }
  if (host->empty()) *host = "127.0.0.1";
  return std::nullopt;
}

// The network services the settings apply to: the tool's active ones
// (Wi-Fi and Ethernet when it names none), without names a command line
// could misread.
std::vector<std::string> UsableNetworkServices(Bridge& b, ProxyTool& tool) {
  std::vector<std::string> services;
  Result<std::string> listed = tool.Run({"-listallnetworkservices"}, false);
  if (listed.ok()) {
    std::string text = std::string(ascii::Trim(*listed, kLineSpace));
    std::istringstream in(text);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
      if (first && line.starts_with("An asterisk")) {
        first = false;
        continue;
      }
      first = false;
      line = std::string(ascii::Trim(line, kLineSpace));
      if (line.empty() || line[0] == '*') continue;
      services.push_back(line);
    }
  }
  if (!listed.ok()) {
    b.backendLogf("proxy: listallnetworkservices failed: %v; falling back to Wi-Fi/Ethernet", listed.error());
    services = {"Wi-Fi", "Ethernet"};
  } else if (services.empty()) {
    b.backendLogf("proxy: listallnetworkservices returned no active services; falling back to Wi-Fi/Ethernet");
    services = {"Wi-Fi", "Ethernet"};
  }
  std::vector<std::string> kept;
  for (const std::string& s : services) {
    if (s.find_first_of("/&:*") != std::string::npos) {
      b.backendLogf("proxy: setSystemProxy skip svc=%q (name contains shellmeta or is disabled)", s);
      continue;
    }
    kept.push_back(s);
  }
  return kept;
}

// The proxy settings of one service switched to state, and with enable
// pointed at host:port; the refusal's text when a command fails.
std::optional<std::string> ApplyProxyToService(Bridge& b, ProxyTool& tool, const std::string& svc, bool enable,
                                               const std::string& host, const std::string& port) {
  const std::string state = enable ? "on" : "off";
  static constexpr std::string_view kStateCmds[] = {"-setwebproxystate", "-setsecurewebproxystate",
                                                    "-setsocksfirewallproxystate"};
  static constexpr std::string_view kStateWords[] = {"setweb ", "setsecureweb ", "setsocks "};
  static constexpr std::string_view kServerCmds[] = {"-setwebproxy", "-setsecurewebproxy", "-setsocksfirewallproxy"};
  static constexpr std::string_view kServerWords[] = {"setwebhostport ", "setsecurewebhostport ", "setsockshostport "};
  for (int i = 0; i < 3; ++i) {
    if (Result<std::string> r = tool.Run({std::string(kStateCmds[i]), svc, state}, true); !r.ok()) {
      return std::string(kStateWords[i]) + svc + ": " + r.error().Message();
    }
  }
  if (!enable) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (Result<std::string> r = tool.Run({std::string(kServerCmds[i]), svc, host, port}, true); !r.ok()) {
      return std::string(kServerWords[i]) + svc + ": " + r.error().Message();
    }
  }
  if (Result<std::string> r = tool.Run({"-setproxybypassdomains", svc, "127.0.0.1", "::1"}, true); !r.ok()) {
    b.backendLogf("proxy: set bypass domains on %q (tunActive=%v): %v", svc, false, r.error());
  }
  return std::nullopt;
}

}  // namespace

std::string Bridge::SetSystemProxy(bool enable, const std::string& proxy_url) {
  userLogf("proxy: setSystemProxy(enable=%v, proxyURL=%q)", enable, proxy_url);
  {
    MutexLock l(mu_);
    system_proxy_active_ = enable;
  }
  auto fail = [&](const std::string& msg, bool available) {
    backendLogf("proxy: setSystemProxy(enable=%v) failed: %s", enable, msg);
    nlohmann::ordered_json j;
    j["ok"] = false;
    j["applied"] = false;
    j["available"] = available;
    j["error"] = msg;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  std::string host, port;
  if (enable) {
    if (std::optional<std::string> why = SplitProxyAddress(proxy_url, &host, &port)) return fail(*why, true);
  }
  std::shared_ptr<ProxyTool> tool = Proxies();
  const std::vector<std::string> kept = UsableNetworkServices(*this, *tool);
  backendLogf("proxy: setSystemProxy target services=%v", kept);
  if (kept.empty()) return fail("no usable network services found", false);
  Result<std::string> dir = ResolveStateDir(state_dir_, opts_.user_config_dir);
  if (enable && dir.ok()) {
    ::mkdir(dir->c_str(), 0700);
    if (Error err = tool->SaveSettings(*dir)) return fail(err.Message(), true);
  }
  const std::string state = enable ? "on" : "off";
  for (const std::string& svc : kept) {
    if (std::optional<std::string> why = ApplyProxyToService(*this, *tool, svc, enable, host, port)) {
      return fail(*why, true);
    }
  }
  if (!enable && dir.ok()) {
    if (Error err = tool->RestoreSettings(*dir)) backendLogf("proxy: restoring the earlier settings failed: %v", err);
  }
  backendLogf("proxy: setSystemProxy done: applied=%d/%d services, state=%s", static_cast<int64_t>(kept.size()),
              static_cast<int64_t>(kept.size()), state);
  userLogf("proxy: setSystemProxy(enable=%v) applied=%v", enable, true);
  return R"({"ok":true,"applied":true,"available":true})";
}

}  // namespace halvern::bridge
