/*
 * Gives the records of node.h their JSON form, their equality and their display text. A constexpr
 * field list per record states the keys, when a value is left out and how it is compared;
 * HV_WIRE_DEFINE turns that list into the record's wire functions, and the Equal methods of the
 * records go through WireEqual, which follows the same list. The views' Equal methods settle the
 * empty cases first and then defer to their records. InitDisplayNames is a separate step that a
 * caller runs once Name, Hostinfo and Key are filled, since it derives the computed names from
 * them.
 */
#include "corvcfg/node.h"

#include <array>
#include <tuple>
#include <type_traits>

#include "base/sprintf.h"
#include "corvcfg/enum_text.h"
#include "types/wire/record.h"
#include "util/dnsname/dnsname.h"

namespace halvern::corvcfg {

using wire::kEqIgnore;
using wire::kEqLoose;
using wire::kNotWritten;
using wire::kOmitEmpty;
using wire::kOmitZero;

// List order is the order of keys in the output. kOmitZero drops an absent list but writes a
// present empty one, so AllowedIPs [] survives a round trip, while kOmitEmpty drops both, so
// Endpoints [] disappears. kEqLoose treats absent and empty as equal, and kEqIgnore leaves a field
// out of Equal. kNotWritten keeps computedHostIfDifferent out of the JSON, yet it still counts in
// comparison. A new member of Node needs an entry here, or it is neither encoded nor compared.
constexpr auto kNodeFields = wire::Fields(                                  //
    HV_WIRE_FIELD(Node, ID),                                                //
    HV_WIRE_FIELD(Node, StableID),                                          //
    HV_WIRE_FIELD(Node, Name),                                              //
    HV_WIRE_FIELD(Node, User),                                              //
    HV_WIRE_FIELD(Node, Sharer, kOmitZero),                                 //
    HV_WIRE_FIELD(Node, Key),                                               //
    HV_WIRE_FIELD(Node, KeyExpiry, kOmitZero),                              //
    HV_WIRE_FIELD(Node, KeySignature, kOmitEmpty),                          //
    HV_WIRE_FIELD(Node, Machine, kOmitZero),                                //
    HV_WIRE_FIELD(Node, DiscoKey, kOmitZero),                               //
    HV_WIRE_FIELD(Node, Addresses),                                         //
    HV_WIRE_FIELD(Node, AllowedIPs, kOmitZero),                             //
    HV_WIRE_FIELD(Node, Endpoints, kOmitEmpty),                             //
    HV_WIRE_FIELD_AS(Node, LegacyZUZUString, "ZUZU", kOmitZero),            //
    HV_WIRE_FIELD(Node, HomeZUZU, kOmitZero),                               //
    HV_WIRE_FIELD(Node, Hostinfo, kOmitZero),                               //
    HV_WIRE_FIELD(Node, Created, kOmitZero),                                //
    HV_WIRE_FIELD(Node, Cap, kOmitZero),                                    //
    HV_WIRE_FIELD(Node, Tags, kOmitEmpty),                                  //
    HV_WIRE_FIELD(Node, PrimaryRoutes, kOmitEmpty),                         //
    HV_WIRE_FIELD(Node, LastSeen, kOmitEmpty),                              //
    HV_WIRE_FIELD(Node, Online, kOmitEmpty),                                //
    HV_WIRE_FIELD(Node, MachineAuthorized, kOmitEmpty),                     //
    HV_WIRE_FIELD(Node, Capabilities, kOmitEmpty | kEqLoose),               //
    HV_WIRE_FIELD(Node, CapMap, kOmitEmpty | kEqLoose),                     //
    HV_WIRE_FIELD(Node, UnsignedPeerAPIOnly, kOmitZero),                    //
    HV_WIRE_FIELD(Node, ComputedName, kOmitZero),                           //
    HV_WIRE_FIELD(Node, computedHostIfDifferent, kNotWritten),              //
    HV_WIRE_FIELD(Node, ComputedNameWithHost, kOmitZero),                   //
    HV_WIRE_FIELD(Node, DataPlaneAuditLogID, kOmitZero | kEqIgnore),        //
    HV_WIRE_FIELD(Node, Expired, kOmitZero),                                //
    HV_WIRE_FIELD(Node, SelfNodeV4MasqAddrForThisPeer, kOmitZero),          //
    HV_WIRE_FIELD(Node, SelfNodeV6MasqAddrForThisPeer, kOmitZero),          //
    HV_WIRE_FIELD(Node, IsWireGuardOnly, kOmitZero),                        //
    HV_WIRE_FIELD(Node, IsJailed, kOmitZero),                               //
    HV_WIRE_FIELD(Node, ExitNodeDNSResolvers, kOmitEmpty | kEqIgnore),      //
    HV_WIRE_FIELD(Node, StableCorvnetID, kOmitZero));
HV_WIRE_DEFINE(Node, kNodeFields)

std::span<const std::string_view> NodeFieldNames() {
  // Static storage is what keeps the returned span valid after the call. The lambda runs at
  // compile time, so no start-up code or locking is needed.
  static constexpr auto kNames = [] {
    // The size comes from the field tuple, so the array grows with kNodeFields and no count has to
    // be maintained by hand.
    std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(kNodeFields)>>> out{};
    // The index arrives as a type whose value is a constant expression, which std::get needs; a
    // plain size_t would not compile there.
    wire::internal::ForEachField<kNodeFields>([&](auto i) { out[i] = std::get<i>(kNodeFields).name; });
    return out;
  }();
  return kNames;
}

// ID and DisplayName have no omit flag and are written even when zero or empty; the other two
// vanish when unset.
constexpr auto kUserFields = wire::Fields(              //
    HV_WIRE_FIELD(User, ID),                            //
    HV_WIRE_FIELD(User, DisplayName),                   //
    HV_WIRE_FIELD(User, ProfilePicURL, kOmitZero),      //
    HV_WIRE_FIELD(User, Created, kOmitZero));
HV_WIRE_DEFINE(User, kUserFields)

constexpr auto kLoginFields = wire::Fields(             //
    HV_WIRE_FIELD(Login, ID),                           //
    HV_WIRE_FIELD(Login, Provider),                     //
    HV_WIRE_FIELD(Login, LoginName),                    //
    HV_WIRE_FIELD(Login, DisplayName),                  //
    HV_WIRE_FIELD(Login, ProfilePicURL, kOmitZero));
// With only ID 2 and a picture URL set, the output still holds Provider, LoginName and DisplayName
// as empty strings.
HV_WIRE_DEFINE(Login, kLoginFields)

constexpr auto kUserProfileFields = wire::Fields(               //
    HV_WIRE_FIELD(UserProfile, ID),                             //
    HV_WIRE_FIELD(UserProfile, LoginName),                      //
    HV_WIRE_FIELD(UserProfile, DisplayName),                    //
    HV_WIRE_FIELD(UserProfile, ProfilePicURL, kOmitZero),       //
    HV_WIRE_FIELD(UserProfile, Groups, kOmitEmpty | kEqLoose));
// Groups is loose in both directions: an empty list is not written, and it equals an absent one.
HV_WIRE_DEFINE(UserProfile, kUserProfileFields)

constexpr auto kDisplayMessageActionFields =
    wire::Fields(HV_WIRE_FIELD(DisplayMessageAction, URL), HV_WIRE_FIELD(DisplayMessageAction, Label));
HV_WIRE_DEFINE(DisplayMessageAction, kDisplayMessageActionFields)

constexpr auto kDisplayMessageFields = wire::Fields(                    //
    HV_WIRE_FIELD(DisplayMessage, Title),                               //
    HV_WIRE_FIELD(DisplayMessage, Text),                                //
    HV_WIRE_FIELD(DisplayMessage, Severity),                            //
    HV_WIRE_FIELD(DisplayMessage, ImpactsConnectivity, kOmitEmpty),     //
    HV_WIRE_FIELD(DisplayMessage, PrimaryAction, kOmitEmpty));
// A false ImpactsConnectivity is left out, so a reader sees the key only when it is true.
HV_WIRE_DEFINE(DisplayMessage, kDisplayMessageFields)

bool Node::Equal(const Node& other) const { return this == &other || WireEqual(*this, other); }

void Node::InitDisplayNames(std::string_view dns_suffix) {
  // With suffix "example-net.test", "laptop.example-net.test." becomes "laptop". A name outside
  // the domain loses just its final dot: "other.domain." becomes "other.domain".
  std::string name = dnsname::TrimSuffix(Name, dns_suffix);
  // Validity is checked first because an empty view has no record to dereference. Sanitizing turns
  // "Work PC.local" into "work-pc".
  std::string host = Hostinfo.Valid() ? dnsname::SanitizeHostname(Hostinfo->Hostname) : std::string();
  // Comparing sizes first rejects unequal lengths and keeps b[i] in range.
  auto equal_fold = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      // Folds A to Z only and ignores the locale; bytes of non-ASCII characters must match
      // exactly.
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  };
  // From here on an empty host means there is nothing different to show: "laptop" and "Laptop"
  // count as the same name.
  if (equal_fold(name, host)) host.clear();
  if (name.empty()) {
    if (!host.empty()) {
      name = std::move(host);
      // A moved-from string has an unspecified value. Clearing it keeps the host from appearing a
      // second time in parentheses.
      host.clear();
    } else {
      // Last resort when neither a name nor a host is known: the text of the node key, so
      // ComputedName is not left blank.
      name = Key.String();
    }
  }
  ComputedName = name;
  computedHostIfDifferent = host;
  // "laptop" with host "work-pc" gives "laptop (work-pc)". All three results are assigned on each
  // call, so a repeated call replaces earlier values.
  ComputedNameWithHost = host.empty() ? name : Sprintf("%s (%s)", name, host);
}

bool NodeView::Equal(const NodeView& other) const {
  // If either view is empty, they are equal only when both are; returning here keeps the
  // dereferences below from touching an empty view.
  if (!Valid() || !other.Valid()) return Valid() == other.Valid();
  return (**this).Equal(*other);
}

bool UserProfile::Equal(const UserProfile& other) const { return this == &other || WireEqual(*this, other); }

bool UserProfileView::Equal(const UserProfileView& other) const {
  if (!Valid() || !other.Valid()) return Valid() == other.Valid();
  // The first star reaches the view object, the second the record it holds.
  return (**this).Equal(*other);
}

bool DisplayMessage::Equal(const DisplayMessage& other) const { return WireEqual(*this, other); }

namespace {
// The position is the numeric value: MachineAuthorized is 2 and so must stay third. Reordering
// changes the text of existing values.
constexpr std::string_view kMachineStatusNames[] = {"machine-unknown", "machine-unauthorized", "machine-authorized",
                                                    "machine-invalid"};
}  // namespace

std::string MachineStatus::String() const { return EnumText(v_, kMachineStatusNames, "machine-unknown"); }

Error MachineStatus::UnmarshalText(std::string_view text) {
  // The old value is overwritten whatever the text: "machine-unknown(7)" gives 7, and an unlisted
  // text such as "machine-ok" gives 0.
  v_ = ParseEnumText(text, kMachineStatusNames, "machine-unknown", 0);
  return Error();
}

}  // namespace halvern::corvcfg
