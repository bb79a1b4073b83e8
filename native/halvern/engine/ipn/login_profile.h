// File: ipn/login_profile.h
//
// One login of this device to one coordination server as one user, as kept
// in the known-profiles table of the state store.
#pragma once

#include <string>

#include "base/time.h"
#include "corvcfg/ids.h"
#include "corvcfg/node.h"
#include "ipn/state_store.h"
#include "types/views/record_view.h"
#include "types/wire/codec.h"

namespace halvern::ipn {

// Four lower-case hex digits; empty for a profile not yet saved.
using ProfileID = std::string;
// The owning local user; empty: no owner.
using WindowsUserID = std::string;

struct NetworkProfile {
  std::string ZividEZUName;
  std::string DomainName;
  std::string DisplayName;
};
HV_WIRE_DECLARE(NetworkProfile);

struct LoginProfile {
  ProfileID ID;
  std::string Name;
  ipn::NetworkProfile NetworkProfile;
  StateKey Key;
  corvcfg::UserProfile UserProfile;
  corvcfg::StableNodeID NodeID;
  WindowsUserID LocalUserID;
  std::string ControlURL;
  Time Created;  // left out when zero; not compared by Equals

  bool Equals(const LoginProfile& other) const;
};
HV_WIRE_DECLARE(LoginProfile);

class LoginProfileView : public views::RecordView<LoginProfile> {
 public:
  using RecordView::RecordView;
  // Two invalid views are equal; an invalid one equals no profile.
  bool Equals(const LoginProfileView& other) const;
};

}  // namespace halvern::ipn
