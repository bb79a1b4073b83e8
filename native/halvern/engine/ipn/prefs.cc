#include "ipn/prefs.h"

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "net/qvaddr/qvaddr.h"
#include "types/wire/record.h"
#include "version/version.h"

namespace halvern::ipn {

// ---- JSON ----

constexpr auto kAutoUpdateFields =
    wire::Fields(HV_WIRE_FIELD(AutoUpdatePrefs, Check), HV_WIRE_FIELD(AutoUpdatePrefs, Apply));

void WireEncode(wire::Writer& w, const AutoUpdatePrefs& v) { wire::EncodeRecord<kAutoUpdateFields>(w, v); }
void WireDecode(wire::Reader& r, AutoUpdatePrefs* v) { wire::DecodeRecord<kAutoUpdateFields>(r, v, "AutoUpdatePrefs"); }
bool WireIsZero(const AutoUpdatePrefs& v) { return wire::RecordIsZero<kAutoUpdateFields>(v); }

constexpr auto kAppConnectorFields = wire::Fields(HV_WIRE_FIELD(AppConnectorPrefs, Advertise));
HV_WIRE_DEFINE(AppConnectorPrefs, kAppConnectorFields)

constexpr auto kAutoUpdateMaskFields = wire::Fields(HV_WIRE_FIELD(AutoUpdatePrefsMask, CheckSet, wire::kOmitEmpty),
                                                    HV_WIRE_FIELD(AutoUpdatePrefsMask, ApplySet, wire::kOmitEmpty));
HV_WIRE_DEFINE(AutoUpdatePrefsMask, kAutoUpdateMaskFields)

#define HV_IPN_PREFS_JSON(Name, Type, opts, Flag) HV_WIRE_FIELD(Prefs, Name, opts),
constexpr auto kPrefsFields = wire::Fields(HV_IPN_PREFS_FIELDS(HV_IPN_PREFS_JSON)
                                               HV_WIRE_FIELD_AS(Prefs, Persist, "Config", wire::kEqIgnore));
#undef HV_IPN_PREFS_JSON
static_assert(!wire::RecordSharesMutable<kPrefsFields, Prefs>(), "Prefs must own its fields so that copies are deep");

void WireEncode(wire::Writer& w, const Prefs& v) { wire::EncodeRecord<kPrefsFields>(w, v); }
void WireDecode(wire::Reader& r, Prefs* v) { wire::DecodeRecord<kPrefsFields>(r, v, "Prefs"); }
bool WireIsZero(const Prefs& v) { return wire::RecordIsZero<kPrefsFields>(v); }
bool WireEqual(const Prefs& a, const Prefs& b) { return a.Equals(b); }

// The flags of an edit, each left out when false.
#define HV_IPN_PREFS_FLAG_JSON(Name, Type, opts, Flag) \
  , std::make_tuple(HV_WIRE_FIELD(MaskedPrefs, Name##Set, wire::kOmitEmpty))
constexpr auto kMaskFields = std::tuple_cat(std::tuple<>() HV_IPN_PREFS_FIELDS(HV_IPN_PREFS_FLAG_JSON));
#undef HV_IPN_PREFS_FLAG_JSON

void WireEncode(wire::Writer& w, const MaskedPrefs& v) {
  w.BeginObject();
  wire::EncodeFields<kPrefsFields>(w, v.Prefs);
  wire::EncodeFields<kMaskFields>(w, v);
  w.EndObject();
}

// The preference keys and the flag keys never fold onto each other, so the
// one object is read twice, each pass skipping the other's keys.
void WireDecode(wire::Reader& r, MaskedPrefs* v) {
  if (r.TryNull()) return;
  if (r.Peek() != wire::Reader::Kind::kObject) return r.TypeError("MaskedPrefs");
  const std::string raw(r.ReadRaw());
  if (!r.ok()) return;
  wire::Reader prefs(raw);
  wire::Decode(prefs, &v->Prefs);
  if (!prefs.ok()) return r.Fail(prefs.error());
  wire::Reader flags(raw);
  wire::DecodeRecord<kMaskFields>(flags, v, "MaskedPrefs");
  if (!flags.ok()) r.Fail(flags.error());
}

bool WireIsZero(const MaskedPrefs& v) { return WireIsZero(v.Prefs) && wire::RecordIsZero<kMaskFields>(v); }

bool WireEqual(const MaskedPrefs& a, const MaskedPrefs& b) {
  return a.Prefs.Equals(b.Prefs) && wire::RecordEqual<kMaskFields>(a, b);
}

std::string Prefs::ToBytes() const {
  Result<std::string> j = wire::Marshal(*this);
  if (!j.ok()) Fatal(Sprintf("Prefs marshal: %v\n", j.error()));
  return wire::Indent(*j, "\t");
}

Error PrefsFromBytes(std::string_view b, Prefs* base) {
  if (b.empty()) return Error();
  wire::Reader r(b);
  wire::Decode(r, base);
  return r.Finish();
}

// ---- equality ----

namespace {

// true, false, or undecided (nullopt).
std::optional<bool> Decision(const opt::Bool& b) {
  const auto [v, ok] = b.Get();
  return ok ? std::optional<bool>(v) : std::nullopt;
}

}  // namespace

bool AutoUpdatePrefs::Equals(const AutoUpdatePrefs& o) const {
  return Check == o.Check && Decision(Apply) == Decision(o.Apply);
}

bool Prefs::Equals(const Prefs& o) const {
  if (this == &o) return true;
  return wire::RecordEqual<kPrefsFields>(*this, o) && Sync.Normalized() == o.Sync.Normalized() &&
         persist::Equals(Persist ? &*Persist : nullptr, o.Persist ? &*o.Persist : nullptr);
}

bool Equals(const Prefs* a, const Prefs* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return a->Equals(*b);
}

// ---- edits ----

namespace {

template <typename T>
void ApplyField(T& dst, const T& src, bool set) {
  if (set) dst = src;
}

void ApplyField(AutoUpdatePrefs& dst, const AutoUpdatePrefs& src, const AutoUpdatePrefsMask& m) {
  if (m.CheckSet) dst.Check = src.Check;
  if (m.ApplySet) dst.Apply = src.Apply;
}

}  // namespace

void ApplyEdits(Prefs* p, const MaskedPrefs& edit) {
  if (p == nullptr) Fatal("can't edit nil Prefs");
#define HV_IPN_PREFS_APPLY(Name, Type, opts, Flag) ApplyField(p->Name, edit.Prefs.Name, edit.Name##Set);
  HV_IPN_PREFS_FIELDS(HV_IPN_PREFS_APPLY)
#undef HV_IPN_PREFS_APPLY
}

bool MaskedPrefs::SetsInternal() const { return InternalExitNodePriorSet; }

// ---- defaults and helpers ----

bool DefaultRouteAll() { return version::IsSandboxedMacOS(); }

Prefs NewPrefs() {
  Prefs p;
  p.RouteAll = DefaultRouteAll();
  p.CorpDNS = true;
  p.NetfilterMode = preftype::NetfilterOn;
  p.NoStatefulFiltering = opt::NewBool(true);
  p.AutoUpdate.Check = true;
  return p;
}

const std::string& DefaultControlURL() {
  static const std::string& url = *new std::string(HALVERN_DEFAULT_CONTROL_URL);
  return url;
}

const std::string& LegacyLoginURL() {
  static const std::string& url = *new std::string(HALVERN_LEGACY_LOGIN_URL);
  return url;
}

bool IsLoginServerSynonym(std::string_view url) { return url == DefaultControlURL() || url == LegacyLoginURL(); }

std::string Prefs::ControlURLOrDefault(policyclient::Client& polc) const {
  Result<std::string> policy = polc.GetString(pkey::Key("LoginURL"), ControlURL);
  const std::string& url = policy.ok() ? *policy : ControlURL;
  if (url.empty() || url == LegacyLoginURL()) return DefaultControlURL();
  return url;
}

std::string Prefs::AdminPageURL(policyclient::Client& polc) const {
  std::string url = ControlURLOrDefault(polc);
  if (IsLoginServerSynonym(url)) url = LegacyLoginURL();
  return url + "/admin";
}

bool Prefs::AdvertisesExitNode() const {
  return AdvertiseRoutes && qvaddr::ContainsExitRoutes(*AdvertiseRoutes);
}

void Prefs::SetAdvertiseExitNode(bool on) {
  std::vector<netip::Prefix> routes;
  if (AdvertiseRoutes) {
    for (const netip::Prefix& p : *AdvertiseRoutes) {
      if (p.bits() != 0) routes.push_back(p);
    }
  }
  if (on) {
    routes.push_back(qvaddr::DefaultRouteV4());
    routes.push_back(qvaddr::DefaultRouteV6());
  }
  if (AdvertiseRoutes || !routes.empty()) AdvertiseRoutes = std::move(routes);
}

bool Prefs::ShouldSSHBeRunning() const {
  static const auto disabled = envknob::RegisterBool("QV_DISABLE_SSH_SERVER");
  return RunSSH && !disabled();
}

}  // namespace halvern::ipn
