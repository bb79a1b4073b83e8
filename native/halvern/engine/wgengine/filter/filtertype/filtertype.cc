/*
 * Renders converted filter rules as text and describes their fields to the wire codec.
 * Match::String builds on NetPortRange::String through ListText, while each wire::Fields table
 * feeds the HV_WIRE_DEFINE that follows it.
 */
#include "wgengine/filter/filtertype/filtertype.h"

#include "base/sprintf.h"
#include "types/wire/record.h"

namespace halvern::filtertype {
namespace {

// One item bare, any other count as "[a,b,...]".
template <typename T, typename F>
std::string ListText(const std::vector<T>& items, F text) {
  if (items.size() == 1) return text(items[0]);
  // An empty list also lands here and comes out as "[]".
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += text(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string NetPortRange::String() const { return Sprintf("%v:%v", Net.String(), Ports.String()); }

std::string Match::String() const {
  std::string protos = "[";
  for (size_t i = 0; i < IPProto.Len(); ++i) {
    if (i > 0) protos += " ";
    protos += IPProto.At(i).String();
  }
  protos += "]";
  return protos + ListText(Srcs, [](const netip::Prefix& p) { return p.String(); }) + "=>" +
         ListText(Dsts, [](const NetPortRange& d) { return d.String(); });
}

constexpr auto kNetPortRangeFields = wire::Fields(HV_WIRE_FIELD(NetPortRange, Net), HV_WIRE_FIELD(NetPortRange, Ports));
HV_WIRE_DEFINE(NetPortRange, kNetPortRangeFields)

constexpr auto kCapMatchFields =
    wire::Fields(HV_WIRE_FIELD(CapMatch, Dst), HV_WIRE_FIELD(CapMatch, Cap), HV_WIRE_FIELD(CapMatch, Values));
HV_WIRE_DEFINE(CapMatch, kCapMatchFields)

constexpr auto kMatchFields = wire::Fields(                                          //
    HV_WIRE_FIELD(Match, IPProto),                                                   //
    HV_WIRE_FIELD(Match, Srcs),                                                      //
    HV_WIRE_FIELD(Match, SrcsContains, wire::kNotWritten | wire::kEqIgnore),         //
    HV_WIRE_FIELD(Match, SrcCaps),                                                   //
    HV_WIRE_FIELD(Match, Dsts),                                                      //
    HV_WIRE_FIELD(Match, Caps));
// SrcsContains is a std::function, which has neither a JSON form nor an equality, so its flags
// leave it out of both; Srcs carries the same information.
HV_WIRE_DEFINE(Match, kMatchFields)

}  // namespace halvern::filtertype
