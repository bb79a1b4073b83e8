// File: ipn/ipnauth/actor.h
//
// On whose behalf a backend operation runs, and what that party may do.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "ipn/login_profile.h"
#include "runtime/context.h"

namespace halvern::ipnauth {

// Bit set of requested rights over a profile.
using ProfileAccess = uint32_t;

// Records an audited action with its details.
using AuditLogFunc = std::function<Error(std::string_view action, std::string_view details)>;

// An opaque client identity: any JSON value, or nothing.
class ClientID {
 public:
  ClientID() = default;
  // json must be one valid JSON value.
  static ClientID FromJSON(std::string json) { return ClientID(std::move(json)); }

  // "(none)" when empty; a JSON string's text; other values as written.
  std::string String() const;
  Result<std::string> MarshalJSON() const { return json_.value_or("null"); }
  Error UnmarshalJSON(std::string_view json);
  friend bool operator==(const ClientID&, const ClientID&) = default;

 private:
  explicit ClientID(std::string json) : json_(std::move(json)) {}
  std::optional<std::string> json_;
};

inline const ClientID NoClientID;

class Actor {
 public:
  virtual ~Actor() = default;
  virtual Error CheckProfileAccess(const ipn::LoginProfileView& profile, ProfileAccess requested,
                                   const AuditLogFunc& audit) const = 0;
  // The client's identity and whether it has one.
  virtual std::pair<ClientID, bool> Client() const = 0;
  virtual Context Ctx() const = 0;
  virtual bool IsLocalAdmin(std::string_view operator_user) const = 0;
  virtual bool IsLocalSystem() const = 0;
  virtual ipn::WindowsUserID UserID() const = 0;
  virtual Result<std::string> Username() const = 0;
};

// The node acting for itself, with every right.
const Actor& Self();

}  // namespace halvern::ipnauth
