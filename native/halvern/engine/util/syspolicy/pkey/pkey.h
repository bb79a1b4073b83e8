// File: util/syspolicy/pkey/pkey.h
//
// `Key`: the name of one policy setting. Definition maps and policy
// snapshots are keyed by it.
#pragma once

#include <compare>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace halvern::pkey {

// A setting name wrapped in its own type, so that a plain string does not convert to it silently.
// The name is kept exactly as given, with no check or change of case, and a default key has the
// empty name.
class Key {
 public:
  static constexpr std::string_view kTypeName = "pkey.Key";

  Key() = default;
  explicit Key(std::string name) : name_(std::move(name)) {}

  // The reference points into the key and is valid only as long as the key is.
  const std::string& String() const { return name_; }
  // Compares the names, and being defaulted also supplies ==, which lets keys serve in std::map
  // and std::set.
  friend auto operator<=>(const Key&, const Key&) = default;

 private:
  std::string name_;
};

// The settings the local backend reads, by their names.
inline const Key LoginURL{"LoginURL"};
inline const Key AuthKey{"AuthKey"};
inline const Key Hostname{"Hostname"};
inline const Key ExitNodeID{"ExitNodeID"};
inline const Key ExitNodeIP{"ExitNodeIP"};
// The string is what identifies the setting, and it may differ from the variable's name, as here.
inline const Key AllowExitNodeOverride{"ExitNode.AllowOverride"};
inline const Key AlwaysOn{"AlwaysOn.Enabled"};
inline const Key AlwaysOnOverrideWithReason{"AlwaysOn.OverrideWithReason"};
inline const Key ReconnectAfter{"ReconnectAfter"};
inline const Key AllowedSuggestedExitNodes{"AllowedSuggestedExitNodes"};
inline const Key EnableIncomingConnections{"AllowIncomingConnections"};
inline const Key EnableServerMode{"UnattendedMode"};
inline const Key ExitNodeAllowLANAccess{"ExitNodeAllowLANAccess"};
inline const Key EnableCorvaneDNS{"UseCorvaneDNSSettings"};
inline const Key EnableCorvaneSubnets{"UseCorvaneSubnets"};
inline const Key CheckUpdates{"CheckUpdates"};
inline const Key ApplyUpdates{"InstallUpdates"};
inline const Key EnableRunExitNode{"AdvertiseExitNode"};

}  // namespace halvern::pkey

// Allows keys in unordered containers without naming a hasher. It hashes the same string that ==
// compares, so equal keys hash alike.
template <>
struct std::hash<halvern::pkey::Key> {
  size_t operator()(const halvern::pkey::Key& k) const noexcept { return std::hash<std::string>{}(k.String()); }
};
