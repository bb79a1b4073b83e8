// File: ipn/ipnlocal/known_profiles.h
//
// The table of saved login profiles, kept under "_profiles" in the state
// store as one JSON object from profile ID to profile record.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ipn/login_profile.h"

namespace halvern::ipnlocal {

using KnownProfiles = std::map<ipn::ProfileID, ipn::LoginProfileView>;

Result<KnownProfiles> UnmarshalKnownProfiles(std::string_view json);
// Fails on a record without a JSON form (a creation time outside years 0-9999).
Result<std::string> MarshalKnownProfiles(const KnownProfiles& profiles);

}  // namespace halvern::ipnlocal
