// File: corvcfg/node.h
//
// Node (one member of the corvnet as the coordination server describes it),
// the user records, the machine status and the display messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/time.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/ids.h"
#include "corvcfg/zuzu.h"
#include "net/netip/netip.h"
#include "types/dnstype/dnstype.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/views/record_view.h"
#include "types/wire/codec.h"

namespace halvern::corvcfg {

struct Node {
  NodeID ID;
  StableNodeID StableID;
  // Fully qualified DNS name inside the corvnet's domain, as sent.
  std::string Name;
  UserID User;
  // Who shared the node; 0 when not shared.
  UserID Sharer;
  key::NodePublic Key;
  Time KeyExpiry;
  // A marshalled network-lock signature over Key.
  wire::Bytes KeySignature;
  key::MachinePublic Machine;
  key::DiscoPublic DiscoKey;
  wire::List<netip::Prefix> Addresses;
  wire::List<netip::Prefix> AllowedIPs;
  wire::List<netip::AddrPort> Endpoints;
  std::string LegacyZUZUString;  // JSON key "ZUZU"
  ZUZURegionID HomeZUZU;
  HostinfoView Hostinfo;
  Time Created;
  CapabilityVersion Cap;
  wire::List<std::string> Tags;
  wire::List<netip::Prefix> PrimaryRoutes;
  wire::Ref<Time> LastSeen;
  wire::Ref<bool> Online;
  bool MachineAuthorized = false;
  wire::List<nodecap::Cap> Capabilities;
  wire::Nullable<NodeCapMap> CapMap;
  bool UnsignedPeerAPIOnly = false;
  // Filled by InitDisplayNames.
  std::string ComputedName;
  std::string computedHostIfDifferent;  // not written
  std::string ComputedNameWithHost;
  std::string DataPlaneAuditLogID;
  bool Expired = false;
  wire::Ref<netip::Addr> SelfNodeV4MasqAddrForThisPeer;
  wire::Ref<netip::Addr> SelfNodeV6MasqAddrForThisPeer;
  bool IsWireGuardOnly = false;
  bool IsJailed = false;
  wire::List<wire::Ref<dnstype::Resolver>> ExitNodeDNSResolvers;
  corvcfg::StableCorvnetID StableCorvnetID;

  // Field by field; lists where absent and empty differ are compared with
  // their presence; times by instant; DataPlaneAuditLogID and
  // ExitNodeDNSResolvers are not compared. (Two absent nodes are equal:
  // wire::DeepEqual of two wire::Ref<Node>.)
  bool Equal(const Node& other) const;
  // Fills ComputedName, computedHostIfDifferent and ComputedNameWithHost
  // from Name without the corvnet's DNS suffix and the host name.
  void InitDisplayNames(std::string_view dns_suffix);
  // Whether CapMap holds cap (its values are not looked at).
  bool HasCap(const nodecap::Cap& cap) const { return Contains(CapMap, cap); }
  bool IsTagged() const { return Tags && !Tags->empty(); }
};
HV_WIRE_DECLARE(Node);

// The names of Node's fields in declaration order, as the wire field list
// holds them; built once.
std::span<const std::string_view> NodeFieldNames();

class NodeView : public views::RecordView<Node> {
 public:
  using RecordView::RecordView;
  // Node::Equal of the records; two empty views are equal.
  bool Equal(const NodeView& other) const;
  const std::string& Name() const { return (**this).Name; }
  // False for an empty view.
  bool HasCap(const nodecap::Cap& cap) const { return Valid() && (**this).HasCap(cap); }
  bool IsTagged() const { return (**this).IsTagged(); }
};

struct User {
  UserID ID;
  std::string DisplayName;
  std::string ProfilePicURL;
  Time Created;
};
HV_WIRE_DECLARE(User);

struct Login {
  LoginID ID;
  std::string Provider;
  std::string LoginName;
  std::string DisplayName;
  std::string ProfilePicURL;
};
HV_WIRE_DECLARE(Login);

struct UserProfile {
  UserID ID;
  std::string LoginName;
  std::string DisplayName;
  std::string ProfilePicURL;
  wire::List<std::string> Groups;

  // All fields; Groups element by element, an absent list equal to an empty
  // one.
  bool Equal(const UserProfile& other) const;
};
HV_WIRE_DECLARE(UserProfile);

class UserProfileView : public views::RecordView<UserProfile> {
 public:
  using RecordView::RecordView;
  bool Equal(const UserProfileView& other) const;
  UserID ID() const { return (**this).ID; }
};

// Whether the machine is approved; written as text wherever it is written.
class MachineStatus {
 public:
  static constexpr std::string_view kTypeName = "corvcfg.MachineStatus";

  constexpr MachineStatus() = default;
  constexpr MachineStatus(int v) : v_(v) {}  // NOLINT(implicit)
  constexpr int value() const { return v_; }

  // "machine-unknown", "machine-unauthorized", "machine-authorized",
  // "machine-invalid"; "machine-unknown(%d)" for other values.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  void AppendText(std::string& out) const { out += String(); }
  // The four texts and "machine-unknown(%d)"; anything else reads as 0.
  // Never fails.
  Error UnmarshalText(std::string_view text);

  friend constexpr bool operator==(MachineStatus, MachineStatus) = default;

 private:
  int v_ = 0;
};

inline constexpr MachineStatus MachineUnknown{0};
inline constexpr MachineStatus MachineUnauthorized{1};
inline constexpr MachineStatus MachineAuthorized{2};
inline constexpr MachineStatus MachineInvalid{3};

struct DisplayMessageAction {
  std::string URL;
  std::string Label;
};
HV_WIRE_DECLARE(DisplayMessageAction);

struct DisplayMessage {
  std::string Title;
  std::string Text;
  DisplayMessageSeverity Severity;
  bool ImpactsConnectivity = false;
  wire::Ref<DisplayMessageAction> PrimaryAction;

  bool Equal(const DisplayMessage& other) const;
};
HV_WIRE_DECLARE(DisplayMessage);

}  // namespace halvern::corvcfg
