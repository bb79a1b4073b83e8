/*
 * Field tables fix the order and keys of each record's JSON, with member names as keys.
 */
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

constexpr auto kWaitingFileFields =
    wire::Fields(HV_WIRE_FIELD(WaitingFile, Name), HV_WIRE_FIELD(WaitingFile, Size),
                 HV_WIRE_FIELD(WaitingFile, SenderID, wire::kOmitEmpty));
// Only SenderID may be dropped; a Size of 0 is still written.
HV_WIRE_DEFINE(WaitingFile, kWaitingFileFields)

constexpr auto kFileTargetFields =
    wire::Fields(HV_WIRE_FIELD(FileTarget, Node), HV_WIRE_FIELD(FileTarget, PeerAPIURL));
// Node has no omit flag, so an unset one appears as null instead of vanishing.
HV_WIRE_DEFINE(FileTarget, kFileTargetFields)

const ctxkey::Key<std::string> RequestReasonKey = ctxkey::New<std::string>(std::string(RequestReasonHeader));

}  // namespace halvern::apitype
