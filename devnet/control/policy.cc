/*
 * Parses a JSON access policy into rules and compiles them against the full list of nodes into one
 * result per node: routes, packet filter and capabilities. Parsing turns each name, tag, address
 * or prefix into a Selector, and Compile matches these against the nodes through PolicySelects.
 * Compile first settles which routes each node may carry, then builds the filters, which depend on
 * those routes. The rules are not changed after parsing, and a null rules_ stands for a policy
 * that allows everything.
 */
#include "devnet/control/policy.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "devnet/control/config_file.h"
#include "types/ipproto/ipproto.h"

namespace halvern::devcontrol {

using nlohmann::json;

// The kind decides which field counts: prefix for kPrefix, text for kLogin, kTag and kHost,
// neither for kAll. A single address is stored as a full-length prefix, so it needs no kind of its
// own.
struct Policy::Selector {
  enum class Kind { kAll, kLogin, kTag, kPrefix, kHost };
  Kind kind = Kind::kAll;
  std::string text;
  netip::Prefix prefix;
};

struct Policy::Dest {
  Selector sel;
  std::vector<corvcfg::PortRange> ports;
};

struct Policy::ACL {
  std::vector<Selector> src;
  std::vector<Dest> dst;
  int proto = 0;  // any
};

struct Policy::NodeAttr {
  std::vector<Selector> target;
  std::vector<std::string> attrs;
  std::vector<std::pair<std::string, std::vector<std::string>>> cap_map;  // values as JSON text
};

struct Policy::AutoApprove {
  netip::Prefix route;
  std::vector<Selector> approvers;
};

struct Policy::Rules {
  std::vector<ACL> acls;
  std::vector<NodeAttr> node_attrs;
  std::vector<AutoApprove> auto_approve;
};

namespace {

using PolicySelector = Policy::Selector;

bool IsPolicyAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ValidPolicyTagName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsPolicyAlnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool ValidPolicyHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (char c : s) {
    if (!IsPolicyAlnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

Result<PolicySelector> ParsePolicySelector(std::string_view s) {
  using K = PolicySelector::Kind;
  if (s == "*") return PolicySelector{.kind = K::kAll};
  if (s.starts_with("tag:")) {
    if (!ValidPolicyTagName(s.substr(4))) return Errorf("invalid tag %q", s);
    // The text keeps its "tag:" part, because PolicySelects compares it with the node's tags as
    // they stand.
    return PolicySelector{.kind = K::kTag, .text = std::string(s)};
  }
  if (s.find('@') != std::string_view::npos) {
    if (s.front() == '@' || s.back() == '@') return Errorf("invalid login name %q", s);
    return PolicySelector{.kind = K::kLogin, .text = std::string(s)};
  }
  if (s.find('/') != std::string_view::npos) {
    auto p = netip::ParsePrefix(s);
    if (!p.ok()) return Errorf("invalid prefix %q", s);
    return PolicySelector{.kind = K::kPrefix, .prefix = p->Masked()};
  }
  if (auto a = netip::ParseAddr(s); a.ok()) {
    return PolicySelector{.kind = K::kPrefix, .prefix = netip::Prefix(*a, a->BitLen())};
  }
  if (!ValidPolicyHostName(s)) return Errorf("%q is no login name, tag, address or host name", s);
  return PolicySelector{.kind = K::kHost, .text = std::string(s)};
}

Result<Policy::Dest> ParsePolicyDest(std::string_view s) {
  // Split at the last colon, since tags and IPv6 addresses contain colons themselves: "tag:web:22"
  // gives the selector "tag:web" and the ports "22".
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return Errorf("destination %q has no \":<ports>\"", s);
  HV_ASSIGN_OR_RETURN(PolicySelector sel, ParsePolicySelector(s.substr(0, colon)));
  Policy::Dest d{.sel = std::move(sel)};
  std::string_view ports = s.substr(colon + 1);
  for (;;) {
    const size_t comma = ports.find(',');
    // The parser expects a host before the ports, so "x" fills that place and only the port range
    // is kept. "22,80-90" takes two rounds, and without a comma substr takes the rest, so a
    // destination that parses has at least one range.
    auto parsed = corvcfg::ParseHostPortRange("x:" + std::string(ports.substr(0, comma)));
    if (!parsed.ok()) return Errorf("destination %q: %s", s, parsed.error().Message());
    d.ports.push_back(std::get<1>(*parsed));
    if (comma == std::string_view::npos) break;
    ports.remove_prefix(comma + 1);
  }
  return d;
}

// An absent optional key gives an empty list. With required set, both an absent key and an empty
// list are errors, so a rule cannot end up with no selectors unnoticed.
Result<std::vector<std::string>> PolicyStrings(const json& o, const char* key, std::string_view where, bool required) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end()) {
    if (required) return Errorf("%s: %q is missing", where, key);
    return out;
  }
  if (!it->is_array()) return Errorf("%s.%s: not a list", where, key);
  for (const json& v : *it) {
    if (!v.is_string()) return Errorf("%s.%s: not a list of strings", where, key);
    out.push_back(v.get<std::string>());
  }
  if (required && out.empty()) return Errorf("%s.%s: empty", where, key);
  return out;
}

Result<std::vector<PolicySelector>> PolicySelectors(const json& o, const char* key, std::string_view where) {
  HV_ASSIGN_OR_RETURN(std::vector<std::string> texts, PolicyStrings(o, key, where, true));
  std::vector<PolicySelector> out;
  for (size_t i = 0; i < texts.size(); i++) {
    auto s = ParsePolicySelector(texts[i]);
    // The index joins the caller's position, so a bad third source in the first rule is reported
    // under "acls[0].src[2]".
    if (!s.ok()) return Errorf("%s.%s[%d]: %s", where, key, i, s.error().Message());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<Policy::ACL> ParsePolicyACL(const json& o, const std::string& where) {
  HV_RETURN_IF_ERROR(CheckObjectKeys(o, {"action", "src", "dst", "proto"}, where));
  auto action = o.find("action");
  // There is no deny action: rules only add access, so their order cannot make one cancel another.
  if (action == o.end() || !action->is_string() || *action != "accept") {
    return Errorf("%s: \"action\" must be \"accept\"", where);
  }
  Policy::ACL acl;
  HV_ASSIGN_OR_RETURN(acl.src, PolicySelectors(o, "src", where));
  HV_ASSIGN_OR_RETURN(std::vector<std::string> dsts, PolicyStrings(o, "dst", where, true));
  for (size_t i = 0; i < dsts.size(); i++) {
    auto d = ParsePolicyDest(dsts[i]);
    if (!d.ok()) return Errorf("%s.dst[%d]: %s", where, i, d.error().Message());
    acl.dst.push_back(std::move(*d));
  }
  // A number is turned into text so that names and numbers go through the same parser: 6 becomes
  // "6". Negative numbers and fractions are refused. Without the key, proto stays 0 and the rule
  // covers any protocol.
  if (auto p = o.find("proto"); p != o.end()) {
    std::string text;
    if (p->is_string()) {
      text = p->get<std::string>();
    } else if (p->is_number_unsigned()) {
      text = std::to_string(p->get<uint64_t>());
    } else {
      return Errorf("%s.proto: not a protocol", where);
    }
    ipproto::Proto proto;
    if (Error err = proto.UnmarshalText(text)) return Errorf("%s.proto: %s", where, err.Message());
    acl.proto = proto;
  }
  return acl;
}

Result<Policy::NodeAttr> ParsePolicyNodeAttr(const json& o, const std::string& where) {
  HV_RETURN_IF_ERROR(CheckObjectKeys(o, {"target", "attr", "capMap"}, where));
  Policy::NodeAttr na;
  HV_ASSIGN_OR_RETURN(na.target, PolicySelectors(o, "target", where));
  HV_ASSIGN_OR_RETURN(na.attrs, PolicyStrings(o, "attr", where, false));
  for (const std::string& a : na.attrs) {
    if (a.empty()) return Errorf("%s.attr: empty attribute", where);
  }
  if (auto m = o.find("capMap"); m != o.end()) {
    if (!m->is_object()) return Errorf("%s.capMap: not an object", where);
    for (const auto& [name, values] : m->items()) {
      if (name.empty()) return Errorf("%s.capMap: empty attribute", where);
      if (!values.is_array()) return Errorf("%s.capMap.%s: not a list", where, name);
      std::vector<std::string> raw;
      // Values are kept as serialized JSON, so a string keeps its quotes and Compile can hand it
      // on as a raw message without knowing its type.
      for (const json& v : values) raw.push_back(v.dump());
      na.cap_map.emplace_back(name, std::move(raw));
    }
  }
  if (na.attrs.empty() && na.cap_map.empty()) return Errorf("%s: no \"attr\" or \"capMap\"", where);
  return na;
}

Result<std::shared_ptr<const Policy::Rules>> ParsePolicyRules(std::string_view text) {
  json doc;
  try {
    // Comments in the policy text are skipped. The parser reports bad input by throwing, which is
    // caught here so that callers only meet a Result.
    doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/true);
  } catch (const json::exception& e) {
    return Errorf("policy: %s", std::string(e.what()));
  }
  HV_RETURN_IF_ERROR(CheckObjectKeys(doc, {"acls", "nodeAttrs", "autoApproveRoutes"}, "policy"));
  auto rules = std::make_shared<Policy::Rules>();
  if (auto acls = doc.find("acls"); acls != doc.end()) {
    if (!acls->is_array()) return Error::New("policy: \"acls\" is not a list");
    for (size_t i = 0; i < acls->size(); i++) {
      HV_ASSIGN_OR_RETURN(Policy::ACL acl, ParsePolicyACL((*acls)[i], Sprintf("acls[%d]", i)));
      rules->acls.push_back(std::move(acl));
    }
  }
  if (auto attrs = doc.find("nodeAttrs"); attrs != doc.end()) {
    if (!attrs->is_array()) return Error::New("policy: \"nodeAttrs\" is not a list");
    for (size_t i = 0; i < attrs->size(); i++) {
      HV_ASSIGN_OR_RETURN(Policy::NodeAttr na, ParsePolicyNodeAttr((*attrs)[i], Sprintf("nodeAttrs[%d]", i)));
      rules->node_attrs.push_back(std::move(na));
    }
  }
  if (auto routes = doc.find("autoApproveRoutes"); routes != doc.end()) {
    if (!routes->is_object()) return Error::New("policy: \"autoApproveRoutes\" is not an object");
    for (const auto& [route, who] : routes->items()) {
      const std::string where = "autoApproveRoutes." + route;
      auto p = netip::ParsePrefix(route);
      if (!p.ok()) return Errorf("%s: invalid prefix", where);
      // PolicySelectors reads its list from a key of an object, so the bare value is wrapped in
      // one. That gives approvers the same checks as other selector lists: a list of strings, and
      // not empty.
      json holder = json::object();
      holder["approvers"] = who;
      HV_ASSIGN_OR_RETURN(std::vector<PolicySelector> approvers, PolicySelectors(holder, "approvers", where));
      rules->auto_approve.push_back({.route = p->Masked(), .approvers = std::move(approvers)});
    }
  }
  return std::shared_ptr<const Policy::Rules>(std::move(rules));
}

bool PolicyNodeHasTag(const PolicyNode& n, std::string_view tag) {
  for (const std::string& t : n.tags) {
    if (t == tag) return true;
  }
  return false;
}

bool PolicySelects(const PolicySelector& s, const PolicyNode& n) {
  using K = PolicySelector::Kind;
  switch (s.kind) {
    case K::kAll:
      return true;
    case K::kLogin:
      // A tagged node is not selected by its user's login, only by tag, host name, address or "*".
      // Login and host names ignore case, while tags must match exactly. A login selector contains
      // an '@', so a node whose user is unknown, with an empty login, matches none.
      return n.tags.empty() && ascii::EqualFold(s.text, n.user_login);
    case K::kTag:
      return PolicyNodeHasTag(n, s.text);
    case K::kHost:
      return ascii::EqualFold(s.text, n.host_name);
    case K::kPrefix:
      // Only the node's own addresses count here, not the routes it advertises.
      for (const netip::Prefix& a : n.addresses) {
        if (s.prefix.Contains(a.addr())) return true;
      }
      return false;
  }
  return false;
}

bool PolicySelectsAny(const std::vector<PolicySelector>& sels, const PolicyNode& n) {
  for (const PolicySelector& s : sels) {
    if (PolicySelects(s, n)) return true;
  }
  return false;
}

// Whether an approval of outer approves inner (same family). A default
// route approves only itself: offering an exit node is not offering every
// subnet.
bool PolicyRouteCovers(const netip::Prefix& outer, const netip::Prefix& inner) {
  if (outer.bits() == 0) return outer == inner;
  return outer.addr().Is4() == inner.addr().Is4() && outer.bits() <= inner.bits() && outer.Contains(inner.addr());
}

bool IsPolicyDefaultRoute(const netip::Prefix& p) { return p.bits() == 0; }

std::string PolicyAddrText(const netip::Prefix& p) { return p.IsSingleIP() ? p.addr().String() : p.String(); }

void AddUniquePolicyText(std::vector<std::string>& v, std::string s) {
  for (const std::string& x : v) {
    if (x == s) return;
  }
  v.push_back(std::move(s));
}

bool PolicyOverlapsAny(const netip::Prefix& p, const std::vector<netip::Prefix>& set) {
  for (const netip::Prefix& q : set) {
    if (p.Overlaps(q)) return true;
  }
  return false;
}

corvcfg::FilterRule PolicyAllowAllRule() {
  corvcfg::FilterRule r;
  r.SrcIPs = std::vector<std::string>{"*"};
  r.DstPorts = std::vector<corvcfg::NetPortRange>{{.IP = "*", .Ports = corvcfg::PortRangeAny}};
  return r;
}

}  // namespace

// Null rules are not the same as empty ones: here Compile gives each node an allow-all filter,
// while a parsed policy without "acls" yields empty filters. The pointer is allocated once and
// never freed, so it stays usable during static destruction.
std::shared_ptr<const Policy> Policy::AllowAll() {
  static const auto* all = new std::shared_ptr<const Policy>(std::make_shared<const Policy>(nullptr));
  return *all;
}

Result<std::shared_ptr<const Policy>> Policy::Parse(std::string_view json_text) {
  HV_ASSIGN_OR_RETURN(std::shared_ptr<const Rules> rules, ParsePolicyRules(json_text));
  return std::make_shared<const Policy>(std::move(rules));
}

Result<std::shared_ptr<const Policy>> Policy::Load(const std::string& path) {
  HV_ASSIGN_OR_RETURN(std::string text, ReadConfigFile(path, "policy"));
  auto p = Parse(text);
  if (!p.ok()) return Errorf("%s: %s", path, p.error().Message());
  return p;
}

// Result i belongs to nodes[i], and callers pair them by index. The order of the input also
// decides which node serves a contested subnet, so it should be stable between calls; NodeView
// passes nodes in ID order.
std::vector<NodePolicy> Policy::Compile(const std::vector<PolicyNode>& nodes) const {
  std::vector<NodePolicy> out(nodes.size());

  // Routes: approval, then the first approved node serves each subnet.
  std::set<netip::Prefix> served;
  static const std::vector<AutoApprove> kNoAutoApprove;
  const std::vector<AutoApprove>& auto_approve = rules_ ? rules_->auto_approve : kNoAutoApprove;
  for (size_t i = 0; i < nodes.size(); i++) {
    NodePolicy& np = out[i];
    np.allowed_ips = nodes[i].addresses;
    // Without rules nothing is approved automatically, so a node with no stored approvals keeps
    // just its own addresses.
    if (!rules_ && nodes[i].approved_routes.empty()) continue;
    for (const netip::Prefix& adv : nodes[i].advertised_routes) {
      const netip::Prefix r = adv.Masked();
      if (!r.IsValid()) continue;
      const std::vector<netip::Prefix>& stored = nodes[i].approved_routes;
      bool approved = std::find(stored.begin(), stored.end(), r) != stored.end();
      for (size_t k = 0; !approved && k < auto_approve.size(); k++) {
        approved = PolicyRouteCovers(auto_approve[k].route, r) && PolicySelectsAny(auto_approve[k].approvers, nodes[i]);
      }
      if (!approved || std::find(np.approved_routes.begin(), np.approved_routes.end(), r) != np.approved_routes.end()) {
        continue;
      }
      np.approved_routes.push_back(r);
      if (IsPolicyDefaultRoute(r)) {
        np.allowed_ips.push_back(r);
      } else if (served.insert(r).second) {
        np.primary_routes.push_back(r);
        np.allowed_ips.push_back(r);
      }
    }
  }

  for (size_t i = 0; i < nodes.size(); i++) {
    NodePolicy& np = out[i];
    if (!rules_) {
      np.packet_filter.push_back(PolicyAllowAllRule());
      continue;
    }
    for (const ACL& acl : rules_->acls) {
      std::vector<std::string> srcs;
      for (const PolicySelector& s : acl.src) {
        if (s.kind == PolicySelector::Kind::kAll) {
          AddUniquePolicyText(srcs, "*");
        } else if (s.kind == PolicySelector::Kind::kPrefix) {
          AddUniquePolicyText(srcs, PolicyAddrText(s.prefix));
        } else {
          // Sources are expanded to the addresses of all matching nodes, not just this one. A node
          // that joins or changes its tags can therefore alter the filters of others, which is why
          // the whole list is compiled together.
          for (const PolicyNode& n : nodes) {
            if (!PolicySelects(s, n)) continue;
            for (const netip::Prefix& a : n.addresses) AddUniquePolicyText(srcs, PolicyAddrText(a));
          }
        }
      }
      std::vector<corvcfg::NetPortRange> dsts;
      auto add_dst = [&](const std::string& ip, const Dest& d) {
        for (const corvcfg::PortRange& pr : d.ports) {
          const corvcfg::NetPortRange npr{.IP = ip, .Ports = pr};
          bool dup = false;
          // Two destinations can name the same node, for example by tag and by host name, both
          // with port 22; the address and port pair is then listed once.
          for (const auto& x : dsts) dup = dup || (x.IP == npr.IP && x.Ports == npr.Ports);
          if (!dup) dsts.push_back(npr);
        }
      };
      for (const Dest& d : acl.dst) {
        if (d.sel.kind == PolicySelector::Kind::kAll) {
          add_dst("*", d);
        } else if (d.sel.kind == PolicySelector::Kind::kPrefix) {
          if (PolicyOverlapsAny(d.sel.prefix, np.allowed_ips)) add_dst(PolicyAddrText(d.sel.prefix), d);
        } else {
          // Only this node's own addresses: another node's rules are its own.
          if (!PolicySelects(d.sel, nodes[i])) continue;
          for (const netip::Prefix& a : nodes[i].addresses) add_dst(PolicyAddrText(a), d);
        }
      }
      // A tag that no node carries leaves srcs empty, and a rule aimed at other nodes leaves dsts
      // empty. Either way the rule is left out instead of being sent with an empty side.
      if (srcs.empty() || dsts.empty()) continue;
      corvcfg::FilterRule r;
      r.SrcIPs = std::move(srcs);
      r.DstPorts = std::move(dsts);
      if (acl.proto != 0) r.IPProto = std::vector<int>{acl.proto};
      np.packet_filter.push_back(std::move(r));
    }

    for (const NodeAttr& na : rules_->node_attrs) {
      if (!PolicySelectsAny(na.target, nodes[i])) continue;
      if (!np.cap_map) np.cap_map.emplace();
      for (const std::string& a : na.attrs) {
        // Each attribute goes into the capability list once and also becomes a key of cap_map.
        // Indexing the map creates the key if needed and leaves values from an earlier entry
        // untouched.
        const corvcfg::nodecap::Cap cap(a);
        if (std::find(np.capabilities.begin(), np.capabilities.end(), cap) == np.capabilities.end()) {
          np.capabilities.push_back(cap);
        }
        (*np.cap_map)[cap];
      }
      for (const auto& [name, values] : na.cap_map) {
        // Values from several matching entries add up in rule order: ["a"] in one and ["b"] in the
        // next give both. With an empty list the key exists but its value stays unset.
        auto& list = (*np.cap_map)[corvcfg::nodecap::Cap(name)];
        if (values.empty()) continue;
        if (!list) list.emplace();
        for (const std::string& v : values) list->push_back(corvcfg::RawMessage(v));
      }
    }
  }
  return out;
}

}  // namespace halvern::devcontrol
