// File: devnet/control/store.h
//
// What devnet-control keeps across restarts, behind an interface so the
// server does not depend on one database: users, nodes, auth keys, pending
// interactive logins, DNS records set by nodes, device attributes and the
// server's own keys.
//
// Every method may be called from any task. A write is atomic: it either
// happens completely or returns an error and changes nothing. Reads see
// every write that returned before they started.
//
// Secrets: auth keys and login tokens are kept only as SHA-256 digests; the
// plain text is returned once, by the call that made it. No error text and
// no log line of a store contains either.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/ids.h"
#include "devnet/control/qka_store.h"
#include "net/netip/netip.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/key/node.h"

namespace halvern::devcontrol {

// "not found": no record with that key.
const Error& ErrNotFound();
// "already exists": a unique field (login name, node key, host name, DNS
// name and type) is taken by another record.
const Error& ErrConflict();
// "too many records": the owner holds as many as it may.
const Error& ErrTooMany();
// Auth-key refusals. None of them carries the key.
// "invalid auth key": unknown, or revoked.
const Error& ErrAuthKeyInvalid();
// "auth key already used": a single-use key that was consumed.
const Error& ErrAuthKeyUsed();
// "auth key expired"
const Error& ErrAuthKeyExpired();

// The address ranges nodes get their addresses from.
netip::Prefix NodeIPv4Range();  // 100.64.0.0/10
netip::Prefix NodeIPv6Range();  // fd7a:115c:a1e0::/48

struct UserRecord {
  corvcfg::UserID ID;
  // Unique; the name policies and the admin API use ("alice@devnet").
  std::string LoginName;
  std::string DisplayName;
  std::string ProfilePicURL;
  Time Created;
};

struct NodeRecord {
  corvcfg::NodeID ID;
  // Derived from ID when the node is made; never changes.
  corvcfg::StableNodeID StableID;
  corvcfg::UserID User;
  key::MachinePublic Machine;
  key::NodePublic NodeKey;
  key::DiscoPublic DiscoKey;
  // Zero time: the key does not expire. A time in the past: logged out or
  // expired.
  Time KeyExpiry;
  // The marshalled network-lock signature the node registered with.
  std::vector<uint8_t> KeySignature;
  // The unique DNS label: the host name made DNS-safe, "<host>",
  // "<host>-2", ... Chosen by the store when the node is made.
  std::string Host;
  // One address from each range; chosen by the store when the node is made
  // and never given to another node while this one exists.
  netip::Addr IPv4;
  netip::Addr IPv6;
  std::vector<netip::AddrPort> Endpoints;
  std::optional<corvcfg::Hostinfo> Hostinfo;
  std::vector<std::string> Tags;
  // Node attributes set by the admin, sent as Capabilities/CapMap.
  corvcfg::NodeCapMap Attributes;
  corvcfg::CapabilityVersion Cap;
  bool Ephemeral = false;
  bool MachineAuthorized = false;
  Time Created;
  // Zero time: never seen.
  Time LastSeen;
  // How many registrations the node has made.
  int64_t Registrations = 0;
  // Advertised routes an admin approved, beside those the policy approves.
  std::vector<netip::Prefix> ApprovedRoutes;
};

// What a registration asks for; see Store::RegisterNode.
struct NodeRegistration {
  key::MachinePublic Machine;
  key::NodePublic NodeKey;
  std::optional<corvcfg::Hostinfo> Hostinfo;
  Time KeyExpiry;
  bool Ephemeral = false;
  std::vector<uint8_t> KeySignature;
  corvcfg::CapabilityVersion Cap;
  // The plain auth key, or empty. When set it decides the user, the tags,
  // MachineAuthorized (the key's Preauthorized) and adds its Ephemeral.
  std::string AuthKey;
  // Without an auth key: the user (an approved login) and whether the
  // machine is authorised.
  corvcfg::UserID User;
  bool MachineAuthorized = false;
};

struct AuthKeyOptions {
  corvcfg::UserID User;
  // Reusable keys may register any number of nodes; the others one.
  bool Reusable = false;
  // Nodes registered with the key are ephemeral.
  bool Ephemeral = false;
  // Nodes registered with the key are authorised at once.
  bool Preauthorized = false;
  std::vector<std::string> Tags;
  // Zero time: never expires.
  Time Expires;
  std::string Description;
};

// An auth key as stored: never the key itself.
struct AuthKeyInfo {
  // Not secret: names the key in the admin API.
  std::string ID;
  corvcfg::UserID User;
  bool Reusable = false;
  bool Ephemeral = false;
  bool Preauthorized = false;
  std::vector<std::string> Tags;
  Time Created;
  Time Expires;
  std::string Description;
  int64_t Uses = 0;
  bool Revoked = false;
};

struct NewAuthKey {
  AuthKeyInfo Info;
  // The plain key; the only time anyone gets it.
  std::string Key;
};

// A pending interactive login: /login/<token>.
struct LoginRecord {
  // Not secret: names the login in the admin API.
  int64_t ID = 0;
  key::MachinePublic Machine;
  key::NodePublic NodeKey;
  Time Created;
  // After this the token is refused.
  Time Expires;
  // Zero until approved.
  corvcfg::UserID ApprovedUser;
  Time Approved;
};

struct NewLogin {
  LoginRecord Record;
  // The plain token for the URL; the only time anyone gets it.
  std::string Token;
};

// A record a node set through set-dns.
struct DNSRecord {
  // Fully qualified, lower case, without the final dot.
  std::string Name;
  // "A", "AAAA", "TXT", ...
  std::string Type;
  std::string Value;
  corvcfg::NodeID Node;
  Time Updated;
};

// The server's Noise and legacy private keys.
struct ServerKeys {
  key::MachinePrivate Noise;
  key::MachinePrivate Legacy;
};

class Store : public QKAStore {
 public:
  virtual ~Store() = default;

  // ---- server keys ----
  // The stored keys; on first use makes and stores new ones.
  virtual Result<ServerKeys> LoadOrCreateServerKeys() = 0;

  // ---- users ----
  // ErrConflict when the login name is taken.
  virtual Result<UserRecord> CreateUser(std::string_view login_name, std::string_view display_name, Time now) = 0;
  // The user with that login name, made when there is none.
  virtual Result<UserRecord> GetOrCreateUser(std::string_view login_name, Time now) = 0;
  virtual Result<UserRecord> UserByID(corvcfg::UserID id) = 0;
  virtual Result<UserRecord> UserByLoginName(std::string_view login_name) = 0;
  virtual Result<std::vector<UserRecord>> ListUsers() = 0;

  // ---- nodes ----
  // Registers the machine's node in one step. When the machine has a node,
  // that node gets the new node key, user, expiry, signature, capability
  // version and (when given) Hostinfo; its ID, addresses and host name stay,
  // and Ephemeral and MachineAuthorized once set stay set. Otherwise a node
  // is made with fresh addresses and a unique host name from the Hostinfo's
  // Hostname ("node" when empty). With an auth key, the key is checked and
  // consumed in the same step and its tags replace the node's: a refused key
  // (ErrAuthKeyInvalid, ErrAuthKeyUsed, ErrAuthKeyExpired) changes nothing.
  // ErrConflict when another machine's node has the node key; an error when
  // there is no user or the user is unknown. Counts the registration.
  virtual Result<NodeRecord> RegisterNode(const NodeRegistration& reg, Time now) = 0;
  virtual Result<NodeRecord> NodeByID(corvcfg::NodeID id) = 0;
  virtual Result<NodeRecord> NodeByNodeKey(const key::NodePublic& k) = 0;
  virtual Result<NodeRecord> NodeByMachineKey(const key::MachinePublic& k) = 0;
  // Ordered by ID.
  virtual Result<std::vector<NodeRecord>> ListNodes() = 0;
  // Reads the node, lets `change` edit it, and stores the result, as one
  // write. ID, StableID, IPv4, IPv6 and Created cannot change; a changed
  // NodeKey or Host must be unique (ErrConflict). `change` runs on the
  // store's writer task and must not call the store.
  virtual Result<NodeRecord> UpdateNode(corvcfg::NodeID id, const std::function<void(NodeRecord&)>& change) = 0;
  // Removes the node with its DNS records and device attributes; its
  // addresses and host name become free.
  virtual Error DeleteNode(corvcfg::NodeID id) = 0;

  // ---- auth keys ----
  virtual Result<NewAuthKey> CreateAuthKey(const AuthKeyOptions& opts, Time now) = 0;
  // Checks a plain key without consuming it.
  virtual Result<AuthKeyInfo> CheckAuthKey(std::string_view key, Time now) = 0;
  // Checks and consumes a plain key: a single-use key works once.
  virtual Result<AuthKeyInfo> ConsumeAuthKey(std::string_view key, Time now) = 0;
  virtual Result<std::vector<AuthKeyInfo>> ListAuthKeys() = 0;
  virtual Error RevokeAuthKey(std::string_view id) = 0;

  // ---- interactive logins ----
  // Also drops the logins that expired and those of the machine beyond its
  // newest max_per_machine - 1.
  virtual Result<NewLogin> CreateLogin(const key::MachinePublic& machine, const key::NodePublic& node_key, Time now,
                                       Duration ttl, size_t max_per_machine) = 0;
  // ErrNotFound for an unknown or expired token.
  virtual Result<LoginRecord> LoginByToken(std::string_view token, Time now) = 0;
  // Pending and approved logins that have not expired.
  virtual Result<std::vector<LoginRecord>> ListLogins(Time now) = 0;
  virtual Result<LoginRecord> ApproveLogin(int64_t id, corvcfg::UserID user, Time now) = 0;
  virtual Error DeleteLogin(int64_t id) = 0;

  // ---- DNS records ----
  // Sets the value of (Name, Type), replacing an earlier one of the same
  // node: ErrConflict when another node holds it, ErrTooMany when it is
  // new and the node holds max_per_node records already.
  virtual Error SetDNSRecord(const DNSRecord& rec, size_t max_per_node) = 0;
  virtual Result<std::vector<DNSRecord>> ListDNSRecords() = 0;

  // ---- device attributes ----
  // Applies changes to the node's attributes: a value (raw JSON) sets, none
  // removes.
  virtual Error SetDeviceAttrs(corvcfg::NodeID node, const std::map<std::string, std::optional<std::string>>& changes) = 0;
  // Attribute name to raw JSON value.
  virtual Result<std::map<std::string, std::string>> DeviceAttrs(corvcfg::NodeID node) = 0;
};

}  // namespace halvern::devcontrol
