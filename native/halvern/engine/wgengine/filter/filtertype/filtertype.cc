#include "wgengine/filter/filtertype/filtertype.h"

#include "types/wire/record.h"

namespace halvern::filtertype {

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
HV_WIRE_DEFINE(Match, kMatchFields)

}  // namespace halvern::filtertype
