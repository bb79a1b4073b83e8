// Routes the app connector learns: added to and removed from the advertised
// routes, and its route information kept per profile in the state store.
#include <algorithm>

#include "base/sprintf.h"
#include "ipn/ipnlocal/appc_glue.h"
#include "ipn/ipnlocal/local_backend.h"
#include "types/wire/record.h"

namespace halvern::ipnlocal {

namespace {

netip::Addr lastAddrOf(const netip::Prefix& p) {
  std::array<uint8_t, 16> b = p.addr().As16();
  const int offset = p.addr().Is4() ? 96 : 0;
  for (int bit = offset + p.bits(); bit < 128; bit++) b[bit / 8] |= uint8_t(0x80 >> (bit % 8));
  if (p.addr().Is4()) return netip::Addr::From4({b[12], b[13], b[14], b[15]});
  return netip::Addr::From16(b);
}

// Built on first use and never freed, so the reference stays valid even while the process shuts
// down.
const std::vector<netip::Prefix>& neverAdvertisedRanges() {
  static const auto* r = new std::vector<netip::Prefix>{
      netip::MustParsePrefix("127.0.0.0/8"), netip::MustParsePrefix("224.0.0.0/4"),
      netip::MustParsePrefix("ff00::/8")};
  return *r;
}

// The profile's key comes first, so each profile has its own record. Records are stored under this
// name, so a changed suffix would no longer find them. p must be valid.
std::string routeInfoKey(const ipn::LoginProfileView& p) { return p->Key + "||_routeInfo"; }

}  // namespace

bool allowedAutoRoute(const netip::Prefix& ipp) {
  const netip::Addr& a = ipp.addr();
  if (a == netip::Addr::IPv6Loopback() || a == netip::Addr::IPv6Unspecified() ||
      a == netip::Addr::IPv4Unspecified()) {
    return false;
  }
  for (const netip::Prefix& r : neverAdvertisedRanges()) {
    if (r.Overlaps(ipp)) return false;
  }
  return true;
}

bool coveredRouteRangeNoDefault(std::span<const netip::Prefix> routes, const netip::Prefix& ipp) {
  const netip::Addr first = ipp.Masked().addr();
  const netip::Addr last = lastAddrOf(ipp.Masked());
  for (const netip::Prefix& r : routes) {
    // A default route contains every address of its family, so counting it would keep an exit node
    // from ever advertising a learned route.
    if (r.bits() == 0) continue;
    if (ipp.IsSingleIP()) {
      if (r.Contains(ipp.addr())) return true;
    } else if (r.Contains(first) && r.Contains(last)) {
      return true;
    }
  }
  return false;
}

// Reads the advertised routes and writes the edit in one hold of mu_, so
// concurrent callers cannot lose each other's changes. edit returns nullopt
// (with err set or not) when nothing is to be written.
Error LocalBackend::editAdvertisedRoutes(
    const std::function<std::optional<std::vector<netip::Prefix>>(const std::vector<netip::Prefix>& current,
                                                                  Error& err)>& edit) {
  checkNotReentered("AdvertiseRoute");
  MutexLock l(mu_);
  const ipn::PrefsView p = currentPrefsLocked();
  std::vector<netip::Prefix> current;
  // Invalid prefs and an absent list both reach edit as an empty list.
  if (p.Valid() && p->AdvertiseRoutes) current = *p->AdvertiseRoutes;
  Error err;
  std::optional<std::vector<netip::Prefix>> next = edit(current, err);
  if (err || !next) return err;
  ipn::MaskedPrefs mp;
  mp.AdvertiseRoutesSet = true;
  mp.Prefs.AdvertiseRoutes = std::move(*next);
  return editPrefsLocked(&ipnauth::Self(), mp);
}

Error LocalBackend::AdvertiseRoute(const std::vector<netip::Prefix>& ipps) {
  return editAdvertisedRoutes([&](const std::vector<netip::Prefix>& current,
                                  Error& err) -> std::optional<std::vector<netip::Prefix>> {
    std::vector<netip::Prefix> routes = current;
    std::vector<netip::Prefix> added;
    for (const netip::Prefix& ipp : ipps) {
      if (ipp.Masked() != ipp) {
        err = Errorf("route %s has non-address bits set; expected %s", ipp.String(), ipp.Masked().String());
        return std::nullopt;
      }
      if (!allowedAutoRoute(ipp)) continue;
      if (std::find(routes.begin(), routes.end(), ipp) != routes.end() || coveredRouteRangeNoDefault(routes, ipp)) {
        continue;
      }
      routes.push_back(ipp);
      added.push_back(ipp);
    }
    // With nothing new the prefs are not edited at all, and the caller gets success.
    if (added.empty()) return std::nullopt;
    logf_("advertising new app connector routes: %v", added);
    return routes;
  });
}

Error LocalBackend::UnadvertiseRoute(const std::vector<netip::Prefix>& toRemove) {
  return editAdvertisedRoutes(
      [&](const std::vector<netip::Prefix>& current, Error&) -> std::optional<std::vector<netip::Prefix>> {
        std::vector<netip::Prefix> kept;
        for (const netip::Prefix& r : current) {
          if (std::find(toRemove.begin(), toRemove.end(), r) == toRemove.end()) kept.push_back(r);
        }
        return kept;
      });
}

Error LocalBackend::storeRouteInfo(const appctype::RouteInfo& ri) {
  MutexLock l(mu_);
  const ipn::LoginProfileView& p = pm_->CurrentProfile();
  // Without a profile ID there is nowhere to keep the record, so it is dropped and the call still
  // succeeds. readRouteInfoLocked answers the same case with an empty record.
  if (!p.Valid() || p->ID.empty()) return Error();
  HV_ASSIGN_OR_RETURN(std::string js, wire::Marshal(ri));
  return ipn::WriteState(*store_, routeInfoKey(p), js);
}

Result<appctype::RouteInfo> decodeRouteInfo(std::string_view stored) {
  appctype::RouteInfo ri;
  if (Error err = wire::Unmarshal(stored, &ri)) return err;
  return ri;
}

// The caller must hold mu_. An error from the store or from decoding is passed on and not turned
// into an empty record.
Result<appctype::RouteInfo> LocalBackend::readRouteInfoLocked() {
  const ipn::LoginProfileView& p = pm_->CurrentProfile();
  if (!p.Valid() || p->ID.empty()) return appctype::RouteInfo{};
  HV_ASSIGN_OR_RETURN(std::string bs, store_->ReadState(routeInfoKey(p)));
  return decodeRouteInfo(bs);
}

Result<appctype::RouteInfo> LocalBackend::ReadRouteInfo() {
  MutexLock l(mu_);
  return readRouteInfoLocked();
}

// Acts only on an edit that sets the advertised routes. The shared pointer keeps the connector
// alive until ClearRoutes has returned.
Error LocalBackend::MaybeClearAppConnector(const ipn::MaskedPrefs& mp) {
  const std::shared_ptr<appcConnector> ac = AppConnector();
  if (!ac || !mp.AdvertiseRoutesSet) return Error();
  if (Error err = ac->ClearRoutes()) {
    logf_("appc: clear routes error: %v", err);
    return err;
  }
  return Error();
}

}  // namespace halvern::ipnlocal
