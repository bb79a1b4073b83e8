#include "feature/feature.h"

#include <algorithm>
#include <set>

#include "base/ascii.h"
#include "envknob/envknob.h"

namespace halvern::feature {
namespace {

std::map<std::string, bool>& RegisteredSet() {
  static auto* m = new std::map<std::string, bool>();
  return *m;
}

const std::set<std::string>& DisabledSet() {
  static const std::set<std::string>* s = [] {
    auto* out = new std::set<std::string>();
    const std::string v = envknob::Getenv("QV_DISABLE_FEATURE");
    size_t start = 0;
    while (start <= v.size()) {
      const size_t comma = v.find(',', start);
      const size_t end = comma == std::string::npos ? v.size() : comma;
      std::string name = Normalize(std::string_view(v).substr(start, end - start));
      if (!name.empty()) out->insert(std::move(name));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }();
  return *s;
}

}  // namespace

const Error& ErrUnavailable() {
  static const Error& e = *new Error(Error::New("feature not included in this build"));
  return e;
}

std::string Normalize(std::string_view name) {
  std::string s = ascii::Lower(ascii::TrimSpace(name));
  if (s.rfind("qv_omit_", 0) == 0) s.erase(0, 8);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

bool Disabled(std::string_view name) { return DisabledSet().count(Normalize(name)) > 0; }

std::vector<std::string> EnvDisabled() {
  const auto& s = DisabledSet();
  return {s.begin(), s.end()};
}

bool Register(std::string_view name) {
  if (Disabled(name)) return false;
  auto [it, inserted] = RegisteredSet().emplace(std::string(name), true);
  if (!inserted) Fatal("duplicate feature registration for " + std::string(name));
  return true;
}

bool IsRegistered(std::string_view name) { return RegisteredSet().count(std::string(name)) > 0; }

std::map<std::string, bool> Registered() { return RegisteredSet(); }

Hook<bool()> HookCanAutoUpdate;
Hook<Result<bool>(persist::Persist&, logger::Logf)> HookGenerateAttestationKeyIfEmpty;
Hook<Result<std::vector<std::string>>(const std::string&, logger::Logf)> HookGetSSHHostKeyPublicStrings;
Hook<void(std::string_view, logger::Args)> HookSystemdStatus;
Hook<Result<std::string>(const Context&, const std::string&, const std::vector<std::string>&)> HookResolveAuthKey;
Hook<void()> HookProxyInvalidateCache;
Hook<void(std::vector<std::string>)> HookProxySetSelfProxy;
Hook<Result<std::optional<httpclient::URL>>(const httpclient::Request&)> HookProxyFromEnvironment;
Hook<Result<std::string>(const httpclient::URL&)> HookProxyGetAuthHeader;
Hook<void(httpclient::Transport&)> HookProxySetTransportGetProxyConnectHeader;

bool CanAutoUpdate() {
  static const bool test_switch = envknob::Getenv("QV_TEST_ALLOW_AUTO_UPDATE") == "1";
  if (test_switch) return true;
  if (auto [f, ok] = HookCanAutoUpdate.GetOk(); ok) return f();
  return false;
}

}  // namespace halvern::feature
