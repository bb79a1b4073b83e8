#include "safesocket/safesocket.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "net/netio/socket.h"
#include "qvtime/clock.h"
#include "safesocket/safesocket_internal.h"

namespace halvern::safesocket {

const Error& ErrTokenNotFound() {
  static const Error& e = *new Error(Error::New("no token found"));
  return e;
}

const Error& ErrNoTokenOnOS() {
  static const Error& e = *new Error(Error::New("no token on linux"));
  return e;
}

feature::Hook<bool()> corvanedProcExists;

namespace {

// When this package was initialised: the process's start, near enough.
const Time kProcessStartTime = Time::Now();

constexpr Duration kRetryInterval = 250 * kMillisecond;
constexpr Duration kSurelyStarting = 2 * kSecond;
constexpr Duration kMaybeStarting = 5 * kSecond;
// bufio.Scanner's default token limit: a longer line ends the scan.
constexpr size_t kMaxLsofLine = 64 * 1024;

// Whether a process whose executable name begins with "corvaned" runs.
bool ProcExistsInProc() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/comm");
    std::string comm;
    if (!std::getline(f, comm)) continue;
    found = ascii::Lower(comm).starts_with("corvaned");
  }
  ::closedir(d);
  return found;
}

[[maybe_unused]] const bool kProcHookSet = [] {
  corvanedProcExists.Set(ProcExistsInProc);
  return true;
}();

struct PlatformLookupSlot {
  Mutex mu;
  LookupFunc f HV_GUARDED_BY(mu);
};
PlatformLookupSlot& PlatformLookup() {
  static PlatformLookupSlot& slot = *new PlatformLookupSlot();
  return slot;
}

// A decimal port text as strconv.Atoi reads it.
Result<int> AtoiPort(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Errorf("parsing %q: invalid syntax", s);
  }
  return v;
}

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::string(std::strerror(err)));
}

}  // namespace

namespace internal {

bool corvanedStillStarting(Time now, Time process_start, const std::function<bool()>& proc_exists) {
  const Duration since = now.Sub(process_start);
  if (since < kSurelyStarting) return true;
  if (since > kMaybeStarting || !proc_exists) return false;
  return proc_exists();
}

Result<std::shared_ptr<netio::Conn>> connectContext(const Context& ctx, const std::string& path,
                                                    const ConnectEnv& env) {
  for (;;) {
    Result<std::shared_ptr<netio::Conn>> c = env.dial(ctx, path);
    if (c.ok() || !corvanedStillStarting(env.clock->Now(), env.process_start, env.proc_exists)) return c;
    if (ctx.IsDone()) return ctx.Err();
    qvtime::Timer t = env.clock->NewTimer(kRetryInterval);
    if (Select(Recv(t.C), Recv(ctx.Done())) == 1) {
      t.ctl->Stop();
      return ctx.Err();
    }
  }
}

}  // namespace internal

bool corvanedStillStarting() {
  return internal::corvanedStillStarting(Time::Now(), kProcessStartTime, corvanedProcExists.GetOrNil());
}

Result<std::shared_ptr<netio::Conn>> ConnectContext(const Context& ctx, const std::string& path) {
  static qvtime::StdClock& clock = *new qvtime::StdClock();
  internal::ConnectEnv env;
  env.clock = &clock;
  env.process_start = kProcessStartTime;
  env.proc_exists = corvanedProcExists.GetOrNil();
  env.dial = [](const Context& c, const std::string& p) { return netio::DialUnix(c, p); };
  return internal::connectContext(ctx, path, env);
}

Result<PortToken> LocalTCPPortAndToken() {
  LookupFunc f;
  {
    PlatformLookupSlot& slot = PlatformLookup();
    MutexLock lk(slot.mu);
    f = slot.f;
  }
  if (!f) return ErrNoTokenOnOS();
  return f();
}

LookupFunc SetLocalTCPPortAndTokenForTest(LookupFunc f) {
  PlatformLookupSlot& slot = PlatformLookup();
  MutexLock lk(slot.mu);
  return std::exchange(slot.f, std::move(f));
}

std::string_view NetworkExtensionCommand() { return HALVERN_NETEXT_COMMAND; }
std::string_view ProofFileMarker() { return HALVERN_PROOF_FILE_MARKER; }

Result<PortToken> ParseLsofProof(std::string_view out, std::string_view marker) {
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.size() > kMaxLsofLine) break;
    const size_t at = line.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + marker.size());
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos) continue;
    std::string_view port_text = rest.substr(0, dash);
    Result<int> port = AtoiPort(port_text);
    if (!port.ok()) return Errorf("invalid port %q found in lsof", port_text);
    return PortToken{*port, std::string(rest.substr(dash + 1))};
  }
  return ErrTokenNotFound();
}

Result<PortToken> ReadSharedDirProof(const std::string& dir, bool check_conn) {
  const std::string link = dir + "/ipnport";
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof(target));
  if (n < 0) return ErrnoError("readlink", link, errno);
  const std::string port_text(target, static_cast<size_t>(n));
  HV_ASSIGN_OR_RETURN(int port, AtoiPort(port_text));

  const std::string proof = dir + "/sameuserproof-" + port_text;
  std::ifstream f(proof, std::ios::binary);
  if (!f) return ErrnoError("open", proof, errno);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string token(ascii::TrimSpace(ss.str()));
  if (token.empty()) return Error::New("empty auth token in sameuserproof file");

  if (check_conn) {
    if (port < 0 || port > 65535) return Errorf("dial tcp 127.0.0.1:%d: invalid port", port);
    auto [ctx, cancel] = WithTimeout(Background(), kSecond);
    Result<std::shared_ptr<netio::Conn>> c =
        netio::DialTCP(ctx, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), static_cast<uint16_t>(port)));
    cancel();
    if (!c.ok()) return c.error();
    (void)(*c)->Close();
  }
  return PortToken{port, token};
}

Discovery::Discovery() : uid(static_cast<uint32_t>(::getuid())) {}

Result<PortToken> Discovery::Lookup() {
  MutexLock lk(mu_);
  return lookupLocked();
}

Result<PortToken> Discovery::lookupLocked() {
  if (is_gui_app && is_gui_app()) return ErrTokenNotFound();
  const std::vector<std::string> args = {"-n", "-a", Sprintf("-u%d", uid), "-c",
                                         std::string(NetworkExtensionCommand()), "-F"};
  Result<std::string> out = run ? run("lsof", args) : RunCommand("lsof", args);
  if (out.ok()) {
    Result<PortToken> pt = ParseLsofProof(*out, ProofFileMarker());
    if (pt.ok()) return pt;
  }
  Result<PortToken> pt = ReadSharedDirProof(shared_dir, check_conn);
  if (pt.ok()) return pt;
  return ErrTokenNotFound();
}

}  // namespace halvern::safesocket
