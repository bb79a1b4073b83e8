// File: platform/ssh/userauth.h
//
// The "ssh-userauth" service (RFC 4252) as far as we use it: the server
// offers only "none" and lets a judge decide each request by the remote
// address and the user name; the client asks with "none" alone. A refusal is
// a USERAUTH_FAILURE that lists "none" and gives no reason.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "platform/ssh/transport.h"

namespace halvern::ssh {

using Authorize = std::function<bool(const netio::Addr& remote, const std::string& user)>;

// The user the judge admitted. A client that keeps being refused is
// disconnected after kMaxAuthAttempts requests.
Result<std::string> ServeUserauth(Transport& t, const Authorize& authorize);
Error RequestUserauth(Transport& t, const std::string& user);

}  // namespace halvern::ssh
