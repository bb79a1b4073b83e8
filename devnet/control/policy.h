// File: devnet/control/policy.h
//
// The access policy of devnet-control (the --policy JSON file) and its
// compilation, per node, into the packet filter, node capabilities and
// approved routes that the node's map carries.
//
//   {
//     // Comments are allowed.
//     "acls": [
//       {"action": "accept", "src": ["alice@example.com", "tag:ci"],
//        "dst": ["tag:db:5432", "web-1:80,443", "10.1.0.0/16:*"], "proto": "tcp"}
//     ],
//     "nodeAttrs": [
//       {"target": ["*"], "attr": ["funnel"], "capMap": {"drive:share": [{"x": 1}]}}
//     ],
//     "autoApproveRoutes": {"10.1.0.0/16": ["tag:router"], "0.0.0.0/0": ["bob@example.com"]}
//   }
//
// A source or destination selector is "*", a login name (has an "@"; the
// user's untagged nodes), "tag:<name>", an address or prefix, or a host
// name. A destination adds ":<ports>" with ports "*", "N", "N-M" or a comma
// list of these. "proto" is optional (any protocol): a protocol name or
// number. An "autoApproveRoutes" prefix approves the advertised routes
// inside it; a default route (0.0.0.0/0, ::/0) approves only itself. Unknown
// keys are errors, so a typo never widens or narrows access
// silently.
//
// Without a policy file every node may reach every other (AllowAll); a file
// allows only what its acls say. A file that fails to parse yields an error
// and the caller keeps the policy it had.
//
// A Policy is immutable once made; share it as shared_ptr<const Policy>.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "corvcfg/filter.h"
#include "corvcfg/ids.h"
#include "net/netip/netip.h"

namespace halvern::devcontrol {

// What the compiler needs to know of a node.
struct PolicyNode {
  // The node's own addresses (single-address prefixes).
  std::vector<netip::Prefix> addresses;
  std::string user_login;
  // "tag:<name>"; a tagged node belongs to its tags, not to its user.
  std::vector<std::string> tags;
  std::string host_name;
  std::vector<netip::Prefix> advertised_routes;
  // Routes approved for this node outside the policy (by an admin).
  std::vector<netip::Prefix> approved_routes;
};

// The policy's outcome for one node.
struct NodePolicy {
  // Rules for traffic towards the node's addresses and primary routes.
  std::vector<corvcfg::FilterRule> packet_filter;
  // The "attr" names that apply, in policy order, without repeats.
  std::vector<corvcfg::nodecap::Cap> capabilities;
  // Each attribute, "attr" and "capMap" alike, with its values (none for an
  // "attr" entry); absent when the node has no attributes.
  wire::Nullable<corvcfg::NodeCapMap> cap_map;
  // Advertised routes the policy approves.
  std::vector<netip::Prefix> approved_routes;
  // Approved subnet routes this node serves: the first node (in the order
  // given) approved for a route serves it.
  std::vector<netip::Prefix> primary_routes;
  // The node's addresses, its primary routes and its approved exit routes
  // (0.0.0.0/0, ::/0).
  std::vector<netip::Prefix> allowed_ips;
};

class Policy {
 public:
  // The policy in effect without a file: every node reaches every other.
  static std::shared_ptr<const Policy> AllowAll();
  // Parses a policy file's text. Errors name the failing entry.
  static Result<std::shared_ptr<const Policy>> Parse(std::string_view json);
  // Reads and parses a policy file.
  static Result<std::shared_ptr<const Policy>> Load(const std::string& path);

  // One NodePolicy for each node, in the same order.
  std::vector<NodePolicy> Compile(const std::vector<PolicyNode>& nodes) const;

  // Not for callers: the parsed form, public so the parser can fill it.
  struct Selector;
  struct Dest;
  struct ACL;
  struct NodeAttr;
  struct AutoApprove;
  struct Rules;
  explicit Policy(std::shared_ptr<const Rules> rules) : rules_(std::move(rules)) {}

 private:
  // Null: allow all.
  std::shared_ptr<const Rules> rules_;
};

}  // namespace halvern::devcontrol
