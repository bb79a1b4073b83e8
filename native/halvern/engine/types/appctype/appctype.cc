/*
 * Describes how the app connector records are laid out on the wire, with each field left out when
 * empty, so a record carries only what is set.
 */
#include "types/appctype/appctype.h"

#include "types/wire/record.h"

namespace halvern::appctype {

// These keys are spelled out because they are lower case, unlike the member names; the two route
// records below use the member names as they are.
constexpr auto kAppConnectorAttrFields = wire::Fields(                           //
    HV_WIRE_FIELD_AS(AppConnectorAttr, Name, "name", wire::kOmitEmpty),            //
    HV_WIRE_FIELD_AS(AppConnectorAttr, Domains, "domains", wire::kOmitEmpty),      //
    HV_WIRE_FIELD_AS(AppConnectorAttr, Routes, "routes", wire::kOmitEmpty),        //
    HV_WIRE_FIELD_AS(AppConnectorAttr, Connectors, "connectors", wire::kOmitEmpty));
HV_WIRE_DEFINE(AppConnectorAttr, kAppConnectorAttrFields)

constexpr auto kRouteInfoFields = wire::Fields(HV_WIRE_FIELD(RouteInfo, Control, wire::kOmitEmpty),
                                               HV_WIRE_FIELD(RouteInfo, Domains, wire::kOmitEmpty),
                                               HV_WIRE_FIELD(RouteInfo, Wildcards, wire::kOmitEmpty));
HV_WIRE_DEFINE(RouteInfo, kRouteInfoFields)

constexpr auto kRouteUpdateFields = wire::Fields(HV_WIRE_FIELD(RouteUpdate, Advertise, wire::kOmitEmpty),
                                                 HV_WIRE_FIELD(RouteUpdate, Unadvertise, wire::kOmitEmpty));
// An update that only advertises carries no Unadvertise key.
HV_WIRE_DEFINE(RouteUpdate, kRouteUpdateFields)

}  // namespace halvern::appctype
