// File: devnet/svc/admin.h
//
// The service's admin API, for the loopback listener only. Every request
// must carry "Authorization: Bearer <token>"; others get 401.
//   GET    /admin/faults                  the fault rules
//   POST   /admin/faults    a rule        {"id"} (see faults.h)
//   DELETE /admin/faults                  all rules
//   GET    /admin/recorded                requests seen, secrets as "len=N"
//   DELETE /admin/recorded
//   GET    /admin/codes?email=E           {"code"}: the last one mailed to E
//   POST   /admin/accounts  {"email","password"}  {"id"}: a seeded account
//   POST   /admin/connect-hostname {"hostname"}   what /me/connect hands out
//   POST   /admin/gateway   {"enabled"}   off: new tunnels are refused
#pragma once

#include <string>

#include "devnet/svc/api.h"
#include "devnet/svc/request.h"

namespace halvern::svc {

Response HandleAdmin(Api& api, const std::string& token, const Request& req);

}  // namespace halvern::svc
