// File: app/ui/shell/auth_scope.h
//
// The account scope the gate publishes is the account screens' own
// (app/ui/account/account_scope.h); the shell names it here.
#pragma once

#include "app/ui/account/account_scope.h"

namespace velmora::shell {

using ui::AuthScope;
using ui::VelmoraAuth;

}  // namespace velmora::shell
