#include "ipn/ipnext/ipnext.h"

#include <optional>

#include "base/check.h"
#include "base/sprintf.h"
#include "util/mapx/ordered_map.h"

namespace halvern::ipnext {

const Error& SkipExtension() {
  static const Error& err = *new Error(Error::New("skipping extension"));
  return err;
}

namespace {

// Filled on the start-up thread only; read afterwards.
std::optional<mapx::OrderedMap<std::string, Definition>>& registry() {
  static std::optional<mapx::OrderedMap<std::string, Definition>> r;
  return r;
}

}  // namespace

Result<std::shared_ptr<Extension>> Definition::MakeExtension(logger::Logf logf, SafeBackend& sb) const {
  auto ext = newFn_(std::move(logf), sb);
  if (!ext.ok()) return ext.error();
  if ((*ext)->Name() != name_) {
    return Errorf("extension name mismatch: registered %q; actual %q", name_, (*ext)->Name());
  }
  return ext;
}

void RegisterExtension(std::string name, NewExtensionFn newExt) {
  if (feature::Disabled(name)) return;
  if (!newExt) Fatal(Sprintf("ipnext: newExt is nil: %q", name));
  auto& r = registry();
  if (!r) r.emplace();
  if (r->Contains(name)) Fatal(Sprintf("ipnext: duplicate extension name %q", name));
  r->Set(name, Definition(name, std::move(newExt)));
}

std::vector<Definition> Extensions() {
  std::vector<Definition> out;
  if (registry()) {
    registry()->Values([&](const Definition& d) {
      out.push_back(d);
      return true;
    });
  }
  return out;
}

void Hooks::RemoveAddedBy(std::string_view name) {
  BackendStateChange.RemoveAddedBy(name);
  ProfileStateChange.RemoveAddedBy(name);
  BackgroundProfileResolvers.RemoveAddedBy(name);
  AuditLoggers.RemoveAddedBy(name);
  NewControlClient.RemoveAddedBy(name);
  OnNetMapToggle.RemoveAddedBy(name);
  OnSelfChange.RemoveAddedBy(name);
  MutateNotifyLocked.RemoveAddedBy(name);
  SetPeerStatus.RemoveAddedBy(name);
  ShouldUploadServices.RemoveSetBy(name);
  Filter.IngressAllowHooks.RemoveAddedBy(name);
  Filter.LinkLocalAllowHooks.RemoveAddedBy(name);
  ExtraWireGuardAllowedIPs.RemoveSetBy(name);
  ExtraRouterConfigRoutes.RemoveSetBy(name);
}

}  // namespace halvern::ipnext
