// File: ipn/notify_fields.h
//
// The members of a notification that readers of the JSON form decode: all the
// engine writes but the health state, which has no reader, and the policy
// snapshot, which a reader takes apart.
#pragma once

#include "ipn/notify.h"
#include "types/wire/record.h"

namespace halvern::ipn {

inline constexpr auto kNotifyReadFields = wire::Fields(
    HV_WIRE_FIELD(Notify, Version), HV_WIRE_FIELD(Notify, SessionID), HV_WIRE_FIELD(Notify, ErrMessage),
    HV_WIRE_FIELD(Notify, Suspended), HV_WIRE_FIELD(Notify, LoginFinished), HV_WIRE_FIELD(Notify, State),
    HV_WIRE_FIELD(Notify, Prefs), HV_WIRE_FIELD(Notify, SelfChange), HV_WIRE_FIELD(Notify, InitialStatus),
    HV_WIRE_FIELD(Notify, PeerChangedPatch), HV_WIRE_FIELD(Notify, PeersChanged), HV_WIRE_FIELD(Notify, PeersRemoved),
    HV_WIRE_FIELD(Notify, UserProfiles), HV_WIRE_FIELD(Notify, PeerState), HV_WIRE_FIELD(Notify, Engine),
    HV_WIRE_FIELD(Notify, BrowseToURL), HV_WIRE_FIELD(Notify, FilesWaiting), HV_WIRE_FIELD(Notify, IncomingFiles),
    HV_WIRE_FIELD(Notify, OutgoingFiles), HV_WIRE_FIELD(Notify, LocalTCPPort), HV_WIRE_FIELD(Notify, ClientVersion),
    HV_WIRE_FIELD(Notify, DriveShares), HV_WIRE_FIELD(Notify, SuggestedExitNode));

}  // namespace halvern::ipn
