#include "types/apitype/apitype.h"

#include "types/wire/record.h"

namespace halvern::apitype {

constexpr auto kWhoIsResponseFields =
    wire::Fields(HV_WIRE_FIELD(WhoIsResponse, Node), HV_WIRE_FIELD(WhoIsResponse, UserProfile),
                 HV_WIRE_FIELD(WhoIsResponse, CapMap));
HV_WIRE_DEFINE(WhoIsResponse, kWhoIsResponseFields)

constexpr auto kReloadConfigResponseFields =
    wire::Fields(HV_WIRE_FIELD(ReloadConfigResponse, Reloaded), HV_WIRE_FIELD(ReloadConfigResponse, Err));
HV_WIRE_DEFINE(ReloadConfigResponse, kReloadConfigResponseFields)

}  // namespace halvern::apitype
