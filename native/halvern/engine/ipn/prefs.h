// File: ipn/prefs.h
//
// Prefs: what a user or administrator chooses for one login profile.
// MaskedPrefs: a partial edit of it (a Prefs plus one flag per field).
// PrefsView: a read-only handle on a Prefs that is never changed again.
//
//   ipn::Prefs p = ipn::NewPrefs();
//   ipn::MaskedPrefs edit;
//   edit.Prefs.WantRunning = true;
//   edit.WantRunningSet = true;
//   ipn::ApplyEdits(&p, edit);
//
// The JSON form (ToBytes) holds the private keys of Persist: it goes to the
// state store and to trusted local callers, never to a log. Logs use Pretty.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "corvcfg/ids.h"
#include "drive/share.h"
#include "ipn/prefs_fields.h"
#include "net/netip/netip.h"
#include "types/opt/opt.h"
#include "types/persist/persist.h"
#include "types/preftype/preftype.h"
#include "types/views/record_view.h"
#include "types/wire/codec.h"
#include "util/syspolicy/policyclient/policyclient.h"

namespace halvern::ipn {

namespace internal {
struct ExitNodeExpressionTag {
  static constexpr std::string_view kTypeName = "ipn.ExitNodeExpression";
};
}  // namespace internal

// Asks the backend to choose the exit node itself; empty means off.
class ExitNodeExpression : public wire::Text<internal::ExitNodeExpressionTag> {
 public:
  using Text::Text;
  bool IsSet() const { return !empty(); }
};

struct AutoUpdatePrefs {
  // Look for new client versions.
  bool Check = false;
  // Install them without asking; unset while nobody has decided.
  opt::Bool Apply;

  // Equal Check and the same decision in Apply ("unset" and "" are both
  // undecided, as is any text other than "true" and "false").
  bool Equals(const AutoUpdatePrefs& o) const;
  // "update=on", "update=check" or "update=off".
  std::string Pretty() const;
};
// JSON {"Check":..,"Apply":..}; compared with Equals.
void WireEncode(wire::Writer& w, const AutoUpdatePrefs& v);
void WireDecode(wire::Reader& r, AutoUpdatePrefs* v);
bool WireIsZero(const AutoUpdatePrefs& v);
inline bool WireEqual(const AutoUpdatePrefs& a, const AutoUpdatePrefs& b) { return a.Equals(b); }

struct AppConnectorPrefs {
  bool Advertise = false;
  // "appconnector=advertise", or "" when not advertising.
  std::string Pretty() const;
  friend bool operator==(const AppConnectorPrefs&, const AppConnectorPrefs&) = default;
};
HV_WIRE_DECLARE(AppConnectorPrefs);

// The edit flag of AutoUpdate: its two halves change independently.
struct AutoUpdatePrefsMask {
  bool CheckSet = false;
  bool ApplySet = false;

  // "Check=true Apply=false": the set halves of v; "" when neither is set.
  std::string Pretty(const AutoUpdatePrefs& v) const;
};
HV_WIRE_DECLARE(AutoUpdatePrefsMask);
// Left out of an edit's JSON when neither half is set.
inline bool WireIsEmpty(const AutoUpdatePrefsMask& m) { return !m.CheckSet && !m.ApplySet; }

struct MaskedPrefs;

struct Prefs {
#define HV_IPN_PREFS_MEMBER(Name, Type, opts, Flag) Type Name{};
  HV_IPN_PREFS_FIELDS(HV_IPN_PREFS_MEMBER)
#undef HV_IPN_PREFS_MEMBER
  // The login state of the profile (JSON key "Config"); absent before the
  // first login.
  wire::Ref<persist::Persist> Persist;

  // Every field but Egg, with the rules of ipn/prefs_fields.h; Persist with
  // its own Equals.
  bool Equals(const Prefs& o) const;
  // The one-line log form, "Prefs{ra=false dns=true ... Persist=nil}".
  std::string Pretty() const;
  // JSON, one tab per level, fields in declaration order.
  std::string ToBytes() const;

  // Both default routes are advertised.
  bool AdvertisesExitNode() const;
  // Drops every route of length 0 and, when on, appends 0.0.0.0/0 and ::/0.
  void SetAdvertiseExitNode(bool on);
  // RunSSH, unless the knob QV_DISABLE_SSH_SERVER is set.
  bool ShouldSSHBeRunning() const;
  // The policy setting "LoginURL" (ControlURL when not configured or not
  // readable), or the default coordination URL when that is empty or the
  // legacy login URL.
  std::string ControlURLOrDefault(policyclient::Client& polc) const;
  // The admin page under the coordination server ("/admin"), on the legacy
  // login URL for the default service.
  std::string AdminPageURL(policyclient::Client& polc) const;
};
HV_WIRE_DECLARE(Prefs);

// Two absent records are equal; an absent and a present one are not.
bool Equals(const Prefs* a, const Prefs* b);
// Copies into *p each field whose flag is set in edit (Persist never
// changes). A null p is a programming error: "can't edit nil Prefs".
void ApplyEdits(Prefs* p, const MaskedPrefs& edit);

// The defaults: CorpDNS true, NetfilterMode on, NoStatefulFiltering "true",
// AutoUpdate.Check true, RouteAll as DefaultRouteAll; all else empty.
Prefs NewPrefs();
// Reads JSON onto base: present keys overwrite, absent keys keep base's
// values, unknown keys are ignored, keys match in any letter case. Empty
// input leaves base untouched. On an error base may be partly written.
Error PrefsFromBytes(std::string_view b, Prefs* base);
// Accepting peers' routes by default: only in sandboxed macOS builds.
bool DefaultRouteAll();
// The built-in coordination URL and the legacy login URL of the default
// service (build settings HALVERN_DEFAULT_CONTROL_URL and
// HALVERN_LEGACY_LOGIN_URL).
const std::string& DefaultControlURL();
const std::string& LegacyLoginURL();
// url is one of those two.
bool IsLoginServerSynonym(std::string_view url);

struct MaskedPrefs {
  ipn::Prefs Prefs;
#define HV_IPN_PREFS_FLAG(Name, Type, opts, Flag) Flag Name##Set{};
  HV_IPN_PREFS_FIELDS(HV_IPN_PREFS_FLAG)
#undef HV_IPN_PREFS_FLAG

  // Sets InternalExitNodePrior, which only the backend may change.
  bool SetsInternal() const;
  // "MaskedPrefs{WantRunning=true AutoUpdate={Check=true}}": each set field.
  std::string Pretty() const;
};
// JSON: the fields of Prefs and the true flags, all in one object.
HV_WIRE_DECLARE(MaskedPrefs);
// "MaskedPrefs{<nil>}" for an absent edit.
std::string Pretty(const MaskedPrefs* m);

class PrefsView : public views::RecordView<Prefs> {
 public:
  using RecordView::RecordView;

#define HV_IPN_PREFS_ACCESSOR(Name, Type, opts, Flag) \
  auto Name() const { return Field(&Prefs::Name); }
  HV_IPN_PREFS_FIELDS(HV_IPN_PREFS_ACCESSOR)
#undef HV_IPN_PREFS_ACCESSOR
  persist::PersistView Persist() const {
    const auto& p = (**this).Persist;
    return p ? persist::PersistView(std::shared_ptr<const persist::Persist>(shared(), &*p)) : persist::PersistView();
  }

  // Both invalid, or equal records.
  bool Equals(const PrefsView& o) const { return ipn::Equals(get(), o.get()); }
  // The record's own operations; the view must be valid.
  bool AdvertisesExitNode() const { return (**this).AdvertisesExitNode(); }
  std::string ControlURLOrDefault(policyclient::Client& polc) const { return (**this).ControlURLOrDefault(polc); }
  std::string Pretty() const { return (**this).Pretty(); }
  bool ShouldSSHBeRunning() const { return (**this).ShouldSSHBeRunning(); }
  std::string ToBytes() const { return (**this).ToBytes(); }
};

}  // namespace halvern::ipn
