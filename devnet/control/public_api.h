// File: devnet/control/public_api.h
//
// The piece of the service's public API (version 2) that nodes use at
// start: an OAuth client-credentials token endpoint and auth-key creation.
//   POST /api/v2/oauth/token        form: grant_type=client_credentials,
//                                   client_id, client_secret
//                                   {"access_token","token_type","expires_in"}
//   POST /api/v2/corvnet/-/keys     "Authorization: Bearer <token>"
//                                   {"capabilities":{"devices":{"create":
//                                   {...}}},"expirySeconds"}
//                                   {"id","key","created","expires",
//                                   "capabilities"}
// Keys are made for the user the client belongs to.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "base/mutex.h"

namespace halvern::devcontrol {

class Server;

class PublicAPI {
 public:
  // Lets `secret` create keys for the login name `user`.
  void AddClient(const std::string& secret, const std::string& user) HV_EXCLUDES(mu_);
  // Status and JSON body of one request below /api/v2/.
  std::pair<int, std::string> Handle(Server& server, const std::string& method, const std::string& path,
                                     const std::string& authorization, const std::string& body) HV_EXCLUDES(mu_);

 private:
  std::pair<int, std::string> Token(const std::string& body) HV_EXCLUDES(mu_);
  std::pair<int, std::string> CreateKey(Server& server, const std::string& authorization, const std::string& body)
      HV_EXCLUDES(mu_);

  Mutex mu_;
  std::map<std::string, std::string> clients_ HV_GUARDED_BY(mu_);  // secret -> user
  std::map<std::string, std::string> tokens_ HV_GUARDED_BY(mu_);   // access token -> user
};

}  // namespace halvern::devcontrol
