// The one-line log forms of preferences and edits.
#include <string>
#include <type_traits>
#include <vector>

#include "base/sprintf.h"
#include "ipn/prefs.h"

namespace halvern::ipn {
namespace {

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// An absent list and an empty one both print as []. The element type must have a String method,
// which std::string lacks, so lists of texts take another path in EditValue.
template <typename T>
std::string Bracketed(const wire::List<T>& list) {
  std::vector<std::string> items;
  if (list) {
    for (const T& e : *list) items.push_back(e.String());
  }
  return "[" + Join(items, " ") + "]";
}

// An edit's value: texts quoted, records in braces, the rest in text form.
template <typename T>
std::string EditValue(const T& v) {
  // Branch order matters: the exact list types are tested before the general v->begin() branch,
  // because that one ends in Bracketed, which calls String on each element and would not compile
  // for std::string.
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Quote(v);
  } else if constexpr (requires { v.str(); } || std::is_same_v<T, opt::Bool>) {
    return Quote(v.String());
  } else if constexpr (std::is_same_v<T, wire::List<std::string>>) {
    std::vector<std::string> items;
    if (v) {
      for (const std::string& s : *v) items.push_back(Quote(s));
    }
    return "[" + Join(items, " ") + "]";
  } else if constexpr (std::is_same_v<T, wire::List<wire::Ref<drive::Share>>>) {
    std::vector<std::string> items;
    if (v) {
      // Only the share's name is printed, so its path and bookmark bytes stay out of the text; an
      // empty slot prints as nil.
      for (const auto& s : *v) items.push_back(s ? Quote(s->Name) : "nil");
    }
    return "[" + Join(items, " ") + "]";
  } else if constexpr (std::is_same_v<T, wire::Ref<uint16_t>>) {
    // An explicit port 0 prints as 0 and stays distinct from unset.
    return v ? std::to_string(*v) : "unset";
  } else if constexpr (std::is_same_v<T, AppConnectorPrefs>) {
    return Sprintf("{Advertise:%t}", v.Advertise);
  } else if constexpr (requires { v->begin(); }) {
    return Bracketed(v);
  } else {
    return v.String();
  }
}

template <typename T>
void AddEdit(std::vector<std::string>& out, std::string_view name, const T& v, bool set) {
  if (set) out.push_back(Sprintf("%s=%s", name, EditValue(v)));
}

// Chosen over the template because the flag is a two-part mask, not a bool. With neither half
// flagged the field is left out instead of printing empty braces.
void AddEdit(std::vector<std::string>& out, std::string_view name, const AutoUpdatePrefs& v,
             const AutoUpdatePrefsMask& m) {
  if (m.CheckSet || m.ApplySet) out.push_back(Sprintf("%s={%s}", name, m.Pretty(v)));
}

}  // namespace

std::string AutoUpdatePrefs::Pretty() const {
  // A decided true in Apply outranks Check: Check false with Apply true is on. Apply false or
  // undecided falls through to Check.
  if (Apply.EqualBool(true)) return "update=on";
  if (Check) return "update=check";
  return "update=off";
}

std::string AppConnectorPrefs::Pretty() const { return Advertise ? "appconnector=advertise" : ""; }

std::string AutoUpdatePrefsMask::Pretty(const AutoUpdatePrefs& v) const {
  std::vector<std::string> fields;
  if (CheckSet) fields.push_back(Sprintf("Check=%t", v.Check));
  if (ApplySet) fields.push_back("Apply=" + v.Apply.String());
  return Join(fields, " ");
}

std::string MaskedPrefs::Pretty() const {
  std::vector<std::string> edits;
// #Name supplies the printed key and Name##Set the flag, so a field added to the list appears here
// in its declared position without a change to this function, provided EditValue can format its
// type.
#define HV_IPN_PREFS_PRETTY(Name, Type, opts, Flag) AddEdit(edits, #Name, Prefs.Name, Name##Set);
  HV_IPN_PREFS_FIELDS(HV_IPN_PREFS_PRETTY)
#undef HV_IPN_PREFS_PRETTY
  return "MaskedPrefs{" + Join(edits, " ") + "}";
}

std::string Pretty(const MaskedPrefs* m) { return m == nullptr ? "MaskedPrefs{<nil>}" : m->Pretty(); }

std::string Prefs::Pretty() const {
  std::vector<std::string> items;
  items.push_back(Sprintf("ra=%t", RouteAll));
  items.push_back(Sprintf("dns=%t want=%t", CorpDNS, WantRunning));
  if (RunSSH) items.push_back("ssh=true");
  if (RunWebClient) items.push_back("webclient=true");
  if (LoggedOut) items.push_back("loggedout=true");
  // Only a decided false is shown; true and unset both print nothing.
  if (Sync.String() == "false") items.push_back("sync=false");
  if (ForceDaemon) items.push_back("server=true");
  if (NotepadURLs) items.push_back("notepad=true");
  if (ShieldsUp) items.push_back("shields=true");
  if (RemoteConfig) items.push_back("remoteconfig=true");
  // The address wins when both are set, and the LAN setting appears only next to an exit node.
  if (ExitNodeIP.IsValid()) {
    items.push_back(Sprintf("exit=%s lan=%t", ExitNodeIP.String(), ExitNodeAllowLANAccess));
  } else if (!ExitNodeID.empty()) {
    items.push_back(Sprintf("exit=%s lan=%t", ExitNodeID.str(), ExitNodeAllowLANAccess));
  }
  if (AutoExitNode.IsSet()) items.push_back("auto=" + AutoExitNode.str());
  const bool routes = AdvertiseRoutes && !AdvertiseRoutes->empty();
  if (routes) items.push_back("routes=" + Bracketed(AdvertiseRoutes));
  // The stored setting is negative and the printed one positive, so NoSNAT true gives snat=false.
  // Advertised routes bring the item out even at its default.
  if (routes || NoSNAT) items.push_back(Sprintf("snat=%t", !NoSNAT));
  const bool no_stateful = NoStatefulFiltering.String() == "true";
  // Without routes only a decided true is printed, as statefulFiltering=false. With routes the
  // item is always there, and an unset or false value gives statefulFiltering=true.
  if (routes || no_stateful) items.push_back(Sprintf("statefulFiltering=%t", !no_stateful));
  if (AdvertiseTags && !AdvertiseTags->empty()) items.push_back("tags=" + Join(*AdvertiseTags, ","));
  if (AdvertiseServices && !AdvertiseServices->empty()) {
    items.push_back("services=" + Join(*AdvertiseServices, ","));
  }
  if (!ControlURL.empty() && ControlURL != DefaultControlURL()) items.push_back("url=" + Quote(ControlURL));
  if (!Hostname.empty()) items.push_back("host=" + Quote(Hostname));
  if (!OperatorUser.empty()) items.push_back("op=" + Quote(OperatorUser));
  if (!NetfilterKind.empty()) items.push_back("netfilterKind=" + NetfilterKind);
  items.push_back(AutoUpdate.Pretty());
  if (AppConnector.Advertise) items.push_back(AppConnector.Pretty());
  // Tests presence, not value, so a port set to 0 is still logged.
  if (RelayServerPort) items.push_back(Sprintf("relayServerPort=%d", *RelayServerPort));
  if (RelayServerStaticEndpoints && !RelayServerStaticEndpoints->empty()) {
    items.push_back("relayServerStaticEndpoints=" + Bracketed(RelayServerStaticEndpoints));
  }
  items.push_back(Persist ? Persist->Pretty() : "Persist=nil");
  return "Prefs{" + Join(items, " ") + "}";
}

}  // namespace halvern::ipn
