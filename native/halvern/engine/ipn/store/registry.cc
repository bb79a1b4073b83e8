/*
 * Keeps one mutex-guarded map of store kinds, which Register fills and FindProvider searches.
 */
#include "ipn/store/registry.h"

#include <map>

#include "base/check.h"
#include "base/mutex.h"
#include "base/sprintf.h"
#include "ipn/store/mem/mem.h"

namespace halvern::ipn::store {
namespace {

struct Registry {
  Mutex mu;
  std::map<std::string, Provider> kinds HV_GUARDED_BY(mu);
};

// Built on first use, so it is ready even for a caller running during static initialisation, and
// never freed, so it outlasts static destructors.
Registry& Kinds() {
  static Registry& r = []() -> Registry& {
    auto* reg = new Registry();
    MutexLock l(reg->mu);
    reg->kinds.emplace("mem:", mem::New);
    return *reg;
  }();
  return r;
}

}  // namespace

void Register(const std::string& prefix, Provider provider) {
  HV_CHECK(!prefix.empty(), "prefix is empty");
  Registry& r = Kinds();
  MutexLock l(r.mu);
  HV_CHECK(r.kinds.emplace(prefix, std::move(provider)).second, Sprintf("%q already registered", prefix));
}

std::optional<std::pair<std::string, Provider>> FindProvider(const std::string& path) {
  Registry& r = Kinds();
  MutexLock l(r.mu);
  // Walks in key order, so where one prefix begins another the shorter wins: "a:" is met before
  // "a:b:".
  for (const auto& [prefix, p] : r.kinds) {
    if (path.starts_with(prefix)) return std::make_pair(prefix, p);
  }
  return std::nullopt;
}

}  // namespace halvern::ipn::store
