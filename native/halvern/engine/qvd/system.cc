#include "qvd/system.h"

#include "base/check.h"
#include "base/sprintf.h"
#include "net/qvtun/fake_tun.h"

namespace halvern::qvd {
namespace {

// Files v in slot when v holds the slot's type; false otherwise.
template <typename T>
bool FileIf(const std::any& v, SubSystem<T>& slot) {
  const T* p = std::any_cast<T>(&v);
  if (p == nullptr) return false;
  // A null part would only fail later, far from the caller.
  HV_CHECK(static_cast<bool>(*p), "unknown type <nil>");
  slot.Set(*p);
  return true;
}

}  // namespace

void System::Set(const std::any& v) {
  if (const auto* w = std::any_cast<std::shared_ptr<qvtun::Wrapper>>(&v); w != nullptr && *w != nullptr) {
    if (qvtun::IsFakeTun(*(*w)->Unwrap())) only_netstack_ = true;
  }
  if (FileIf(v, Bus) || FileIf(v, Tun) || FileIf(v, DNSManager) || FileIf(v, NetMon) || FileIf(v, MagicSock) ||
      FileIf(v, HealthTracker) || FileIf(v, Dialer) || FileIf(v, Engine) || FileIf(v, Router) ||
      FileIf(v, StateStore) || FileIf(v, Netstack) || FileIf(v, DriveForLocal) || FileIf(v, DriveForRemote) ||
      FileIf(v, PolicyClient)) {
    return;
  }
  Fatal(Sprintf("unknown type %v", v.has_value() ? fmt_internal::DemangledName(v.type()) : std::string("<nil>")));
}

policyclient::Client& System::PolicyClientOrDefault() const {
  auto [client, ok] = PolicyClient.GetOK();
  return ok ? *client : policyclient::Get();
}

bool System::IsNetstackRouter() const {
  auto [is_router, ok] = NetstackRouter.GetOK();
  return (ok && is_router) || only_netstack_;
}

std::unique_ptr<System> NewSystem() { return NewSystemWithBus(eventbus::Bus::New()); }

std::unique_ptr<System> NewSystemWithBus(std::shared_ptr<eventbus::Bus> bus) {
  HV_CHECK(bus != nullptr, "nil eventbus");
  auto sys = std::make_unique<System>();
  sys->Set(bus);
  sys->Set(health::NewTracker(bus));
  return sys;
}

}  // namespace halvern::qvd
