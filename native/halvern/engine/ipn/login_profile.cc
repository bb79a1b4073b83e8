/*
 * Holds the field tables that turn login profiles into JSON and back, and the comparisons built on
 * them. Equals runs over the same table as the encoder, so a field's flags decide both how it is
 * stored and whether it counts as a difference. The view's comparison deals with invalid views
 * first and then hands over to the record's.
 */
#include "ipn/login_profile.h"

#include "types/wire/record.h"

namespace halvern::ipn {

constexpr auto kNetworkProfileFields = wire::Fields(HV_WIRE_FIELD(NetworkProfile, ZividEZUName),
                                                    HV_WIRE_FIELD(NetworkProfile, DomainName),
                                                    HV_WIRE_FIELD(NetworkProfile, DisplayName));
HV_WIRE_DEFINE(NetworkProfile, kNetworkProfileFields)

constexpr auto kLoginProfileFields = wire::Fields(       //
    HV_WIRE_FIELD(LoginProfile, ID),                     //
    HV_WIRE_FIELD(LoginProfile, Name),                   //
    HV_WIRE_FIELD(LoginProfile, NetworkProfile),         //
    HV_WIRE_FIELD(LoginProfile, Key),                    //
    HV_WIRE_FIELD(LoginProfile, UserProfile),            //
    HV_WIRE_FIELD(LoginProfile, NodeID),                 //
    HV_WIRE_FIELD(LoginProfile, LocalUserID),            //
    HV_WIRE_FIELD(LoginProfile, ControlURL),             //
    HV_WIRE_FIELD(LoginProfile, Created, wire::kOmitZero | wire::kEqIgnore));
// Created carries two flags: a zero time is left out of the JSON, and a differing time does not
// make two profiles unequal.
HV_WIRE_DEFINE(LoginProfile, kLoginProfileFields)

bool LoginProfile::Equals(const LoginProfile& other) const { return this == &other || WireEqual(*this, other); }

bool LoginProfileView::Equals(const LoginProfileView& other) const {
  // With at least one view invalid, the result is true only when both are. Past this line both can
  // be dereferenced.
  if (!Valid() || !other.Valid()) return Valid() == other.Valid();
  return (**this).Equals(*other);
}

}  // namespace halvern::ipn
