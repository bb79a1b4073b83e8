// The signed-in account's routes: /api/v1/me and below, and node migration.
#include <openssl/rand.h>

#include <charconv>
#include <set>

#include "base/hex.h"
#include "base/sprintf.h"
#include "devnet/svc/api.h"
#include "devnet/svc/replies.h"

namespace halvern::svc {
namespace {

// The TUNNEL_LIMIT_REACHED text spells out 15, so both change together.
constexpr size_t kMaxTunnels = 15;
// Tunnel 7 is shown with ingress port 40007.
constexpr int64_t kIngressPortBase = 40000;

// The whole text has to be a number from 0 up: "12" gives 12, while "", "-1", "12a" and values too
// large for 64 bits give nullopt. from_chars stops at the first odd character without an error,
// hence the test that p reached the end.
std::optional<int64_t> ParseID(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Takes one path segment off the front: "/nodes/5/shares" returns "nodes" and leaves "/5/shares".
// With nothing left it returns an empty segment, so callers can pop an optional part without
// testing first. The views point into the request's path, which must outlive them.
std::string_view PopSegment(std::string_view& rest) {
  if (rest.starts_with('/')) rest.remove_prefix(1);
  const size_t slash = rest.find('/');
  const std::string_view seg = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  return seg;
}

// A missing key and a value that is not a text both give "", where a plain get<std::string>()
// would throw.
std::string Str(const json& n, const char* key) {
  auto it = n.find(key);
  return it != n.end() && it->is_string() ? it->get<std::string>() : "";
}

// A node of devnet-control's admin list as the device list shows it.
json PeerDoc(const json& n) {
  std::string ipv4, ipv6;
  if (n.contains("addresses") && n["addresses"].is_array()) {
    // A colon marks an IPv6 address. If a family occurs more than once, the last address wins.
    for (const json& a : n["addresses"]) {
      if (!a.is_string()) continue;
      (a.get<std::string>().find(':') == std::string::npos ? ipv4 : ipv6) = a.get<std::string>();
    }
  }
  json advertised = n.contains("advertisedRoutes") && n["advertisedRoutes"].is_array() ? n["advertisedRoutes"]
                                                                                       : json::array();
  bool exit_option = false;
  // One default route, of either family, is enough for the node to count as a possible exit.
  for (const json& r : advertised) exit_option |= r == "0.0.0.0/0" || r == "::/0";
  const std::string host = Str(n, "hostName").empty() ? Str(n, "name") : Str(n, "hostName");
  // "id" is the stable id, while "corvheadNodeId" is the numeric one as text. The routes under
  // /me/nodes/ parse a number, so they take the second. The share members describe an own node
  // here; Nodes overwrites them for a shared one.
  return {{"id", Str(n, "stableId")},
          {"corvheadNodeId", std::to_string(n.value("id", int64_t{0}))},
          {"hostname", host},
          {"os", Str(n, "os")},
          {"online", n.value("online", false)},
          {"ipv4", ipv4},
          {"ipv6", ipv6},
          {"fqdn", Str(n, "name")},
          {"relay", ""},
          {"rxBytes", 0},
          {"txBytes", 0},
          {"exitNode", false},
          {"exitNodeOption", exit_option},
          {"lastSeen", Str(n, "lastSeen")},
          {"userID", 0},
          {"userName", Str(n, "user")},
          {"created", Str(n, "created")},
          {"keyExpiry", Str(n, "keyExpiry")},
          {"forcedTags", n.contains("tags") && n["tags"].is_array() ? n["tags"] : json::array()},
          {"primaryRoutes", n.contains("primaryRoutes") && n["primaryRoutes"].is_array() ? n["primaryRoutes"]
                                                                                         : json::array()},
          {"advertisedRoutes", advertised},
          {"machineAuthorized", n.value("machineAuthorized", false)},
          {"macs", json::array()},
          {"isShared", false},
          {"shareId", nullptr},
          {"sharedByEmail", ""},
          {"shareExpiresAt", nullptr},
          {"ownerDisplayName", ""}};
}

json ShareJSON(const Share& s) {
  // An expires_at of 0 stands for a share without an end and is shown as null. The node's id goes
  // out as text, as in PeerDoc.
  json j = {{"id", s.id},
            {"nodeId", std::to_string(s.node_id)},
            {"nodeHostname", s.node_hostname},
            {"recipientEmail", s.recipient_email},
            {"status", s.status},
            {"createdAt", ISOTime(s.created_at)},
            {"expiresAt", s.expires_at ? json(ISOTime(s.expires_at)) : json(nullptr)}};
  return j;
}

Response Unreachable() {
  // Used when devnet-control cannot be reached and also when it answers with another status or an
  // unusable body.
  return ErrorReply(502, "INTERNAL", "the coordination server did not answer", "try again in a few seconds");
}

// The nodes of devnet-control's registry; outside the service's lock.
Result<json> ControlNodes(const ControlLink& control) {
  HV_ASSIGN_OR_RETURN(auto reply, control.Admin("GET", "/admin/nodes", ""));
  // Parsing without exceptions turns bad JSON into a value that is not an array, so it ends as an
  // error. The list covers the nodes of all users, so callers have to filter by "user".
  json nodes = json::parse(reply.second, nullptr, false);
  if (reply.first != 200 || !nodes.is_array()) return Errorf("devnet-control: nodes: %d", reply.first);
  return nodes;
}

}  // namespace

// rest is the path after "/api/v1/me", either empty or beginning with a slash. The segments are
// popped from it one by one, and something left over at the end means 404.
Response Api::Me(const Request& req, const Account& a, std::string_view rest) {
  if (rest.empty()) {
    if (req.method == "GET") return JSONReply(200, UserJSON(a));
    if (req.method == "DELETE") return DeleteAccount(a);
    return ErrorReply(405, "METHOD_NOT_ALLOWED", "use GET or DELETE");
  }
  const std::string_view what = PopSegment(rest);
  if (what == "connect" && rest.empty() && req.method == "GET") {
    std::string host;
    {
      // The name is copied and the lock dropped before Connect, which waits for devnet-control;
      // holding mu_ there would block the other requests that need it.
      MutexLock l(mu_);
      host = connect_hostname_;
    }
    return Connect(a, host);
  }
  if (what == "nodes") {
    if (rest.empty()) return req.method == "GET" ? Nodes(a) : ErrorReply(405, "METHOD_NOT_ALLOWED", "use GET");
    const std::string_view id = PopSegment(rest);
    // For "/nodes/5" the action is empty, which NodeAction reads as the node itself.
    // "/nodes/5/shares/x" leaves "/x" and is refused.
    const std::string_view action = PopSegment(rest);
    if (!rest.empty()) return NotFound();
    return NodeAction(req, a, id, action);
  }
  if (what == "shares") return Shares(req, a, rest);
  if (what == "tunnels") return Tunnels(req, a, rest);
  if (what == "desk-relay" && rest.empty() && req.method == "POST") return DeskRelay();
  return NotFound();
}

Response Api::Connect(const Account& a, const std::string& hostname) {
  const std::string user = LoginName(a);
  // The user has to exist before a key is made out to it, so this comes first. A first connect
  // therefore also registers the account with devnet-control.
  if (Error e = EnsureUser(user)) return Unreachable();
  Result<std::pair<int, std::string>> reply =
      control_.Admin("POST", "/admin/authkeys", json{{"user", user}, {"preauthorized", true}}.dump());
  if (!reply.ok() || reply->first != 200) return Unreachable();
  const json key = json::parse(reply->second, nullptr, false);
  // A 200 without a usable key counts as no answer, so the client does not receive an empty key.
  if (!key.is_object() || !key.contains("key") || !key["key"].is_string()) return Unreachable();
  return JSONReply(200, {{"control_url", opts_.origin}, {"auth_key", key["key"]}, {"hostname", hostname}});
}

Response Api::Nodes(const Account& a) {
  Result<json> nodes = ControlNodes(control_);
  if (!nodes.ok()) return Unreachable();
  const std::string user = LoginName(a);
  json out = json::array();
  for (const json& n : *nodes) {
    // Ownership is the node's user text being equal to the account's login name, for e-mail
    // accounts and guests alike.
    if (n.is_object() && Str(n, "user") == user) out.push_back(PeerDoc(n));
  }
  // Guests have no e-mail, so shares are looked up by ShareRecipient, the same text AddDemoShare
  // writes.
  Result<std::vector<Share>> shares = store_.TakeSharesTo(ShareRecipient(a), opts_.now());
  if (!shares.ok()) return Internal("store failed");
  for (const Share& s : *shares) {
    for (const json& n : *nodes) {
      if (!n.is_object()) continue;
      // A share with a node id matches by that id alone. With id 0, as for a share given by host
      // name, either of the node's two names will do.
      const bool match = s.node_id ? n.value("id", int64_t{0}) == s.node_id
                                   : (Str(n, "hostName") == s.node_hostname || Str(n, "name") == s.node_hostname);
      if (!match) continue;
      json d = PeerDoc(n);
      Result<std::optional<Account>> owner = store_.AccountByID(s.owner_id);
      d["isShared"] = true;
      d["shareId"] = s.id;
      // Empty when the account owns the share itself, as with the demo share, and when the owner
      // cannot be found. A failed lookup does not spoil the whole list.
      d["sharedByEmail"] = owner.ok() && *owner && (*owner)->id != a.id ? (*owner)->email : "";
      d["shareExpiresAt"] = s.expires_at ? json(ISOTime(s.expires_at)) : json(nullptr);
      d["ownerDisplayName"] = Str(n, "user");
      out.push_back(std::move(d));
      // The first match ends the search, so a share adds at most one entry, and one whose node is
      // gone adds none.
      break;
    }
  }
  return JSONReply(200, {{"nodes", out}});
}

Response Api::NodeAction(const Request& req, const Account& a, std::string_view id_text, std::string_view action) {
  const std::optional<int64_t> id = ParseID(id_text);
  if (!id) return NotFound();
  Result<json> nodes = ControlNodes(control_);
  if (!nodes.ok()) return Unreachable();
  const json* node = nullptr;
  for (const json& n : *nodes) {
    // The default of -1 cannot equal a parsed id, which is never negative, so a node without an id
    // is not picked. Ownership is settled here, before the actions below. node points into nodes,
    // which must stay unchanged while it is used.
    if (n.is_object() && n.value("id", int64_t{-1}) == *id && Str(n, "user") == LoginName(a)) node = &n;
  }
  // Another account's node is answered as one that does not exist.
  if (!node) return NotFound();
  const std::string path = Sprintf("/admin/nodes/%d", *id);
  if (action.empty() && req.method == "DELETE") {
    Result<std::pair<int, std::string>> r = control_.Admin("DELETE", path, "");
    if (!r.ok() || r->first != 200) return Unreachable();
    return JSONReply(200, json::object());
  }
  if (action == "approve-exit-routes" && req.method == "POST") {
    // Two plain strings in braces make a JSON array; nlohmann builds an object only from key and
    // value pairs. Both families are approved together, whichever the node advertised.
    const json routes = {"0.0.0.0/0", "::/0"};
    Result<std::pair<int, std::string>> r =
        control_.Admin("POST", path + "/approve-routes", json{{"routes", routes}}.dump());
    if (!r.ok() || r->first != 200) return Unreachable();
    return JSONReply(200, {{"approvedRoutes", routes}});
  }
  if (action == "shares" && req.method == "POST") {
    const std::optional<json> body = BodyObject(req);
    if (!body) return BadRequest("body must be a JSON object");
    const std::optional<std::string> email = NormalizeEmail(TextMember(*body, "email").value_or(""));
    if (!email) return ErrorReply(400, "INVALID_EMAIL", "invalid email address", "double-check the address for typos");
    const std::string duration = TextMember(*body, "duration").value_or("");
    const int64_t now = opts_.now();
    // 0 stays for "permanent". The other choices count from now: 86400 seconds for 24h and 604800
    // for 7d. A missing duration is refused, not taken as permanent.
    int64_t expires = 0;
    if (duration == "24h") {
      expires = now + 24 * 3600;
    } else if (duration == "7d") {
      expires = now + 7 * 24 * 3600;
    } else if (duration != "permanent") {
      return BadRequest("duration must be 24h, 7d or permanent");
    }
    const std::string host = Str(*node, "hostName").empty() ? Str(*node, "name") : Str(*node, "hostName");
    // The recipient is not looked up, so a share can name an address that has no account. Both the
    // id and the host name are stored: Nodes matches by the id, and ShareJSON can show the name
    // without asking devnet-control.
    Result<Share> s = store_.AddShare({.owner_id = a.id, .node_id = *id, .node_hostname = host,
                                       .recipient_email = *email, .status = "pending", .created_at = now,
                                       .expires_at = expires});
    if (!s.ok()) return Internal("store failed");
    return JSONReply(200, ShareJSON(*s));
  }
  return NotFound();
}

Response Api::Shares(const Request& req, const Account& a, std::string_view rest) {
  if (rest.empty() && req.method == "GET") {
    Result<std::vector<Share>> shares = store_.SharesByOwner(a.id);
    if (!shares.ok()) return Internal("store failed");
    json out = json::array();
    for (const Share& s : *shares) out.push_back(ShareJSON(s));
    return JSONReply(200, {{"shares", out}});
  }
  // PopSegment shortens rest, so it has to run before the test that nothing is left. With no
  // segment ParseID gets "" and the request ends as 404.
  const std::optional<int64_t> id = ParseID(PopSegment(rest));
  if (!id || !rest.empty() || req.method != "DELETE") return NotFound();
  // The account's id goes along with the share's, and a false result is answered as 404.
  Result<bool> revoked = store_.RevokeShare(a.id, *id);
  if (!revoked.ok()) return Internal("store failed");
  return *revoked ? JSONReply(200, json::object()) : NotFound();
}

Response Api::Tunnels(const Request& req, const Account& a, std::string_view rest) {
  auto tunnel_json = [this](const Tunnel& t) {
    return json{{"id", t.id},
                {"subdomain", t.subdomain},
                {"local_port", t.local_port},
                // Follows the tunnel's id, so it is unique.
                {"ingress_port", kIngressPortBase + t.id},
                {"public_url", Sprintf("https://%s.%s", t.subdomain, opts_.tunnel_domain)},
                {"enabled", t.enabled},
                {"created_at", ISOTime(t.created_at)},
                {"updated_at", ISOTime(t.updated_at)}};
  };
  if (rest.empty() && req.method == "GET") {
    Result<std::vector<Tunnel>> ts = store_.Tunnels(a.id);
    if (!ts.ok()) return Internal("store failed");
    json out = json::array();
    for (const Tunnel& t : *ts) out.push_back(tunnel_json(t));
    return JSONReply(200, {{"tunnels", out}});
  }
  if (rest.empty() && req.method == "POST") {
    // The switch is read once under the lock and affects creation only: listing, PATCH and DELETE
    // work on while the gateway is off.
    bool gateway;
    {
      MutexLock l(mu_);
      gateway = gateway_enabled_;
    }
    if (!gateway) {
      return ErrorReply(503, "GATEWAY_DISABLED", "public tunnels are turned off on this server",
                        "ask the operator to turn them on");
    }
    const std::optional<json> body = BodyObject(req);
    if (!body) return BadRequest("body must be a JSON object");
    const std::string sub = TextMember(*body, "subdomain").value_or("");
    static const std::set<std::string> kReserved = {"www", "api", "admin"};
    // Tested before the form, since "www", "api" and "admin" would all pass the rules below and
    // need their own message.
    if (kReserved.contains(sub)) {
      return ErrorReply(400, "SUBDOMAIN_INVALID", Sprintf("\"%s\" is reserved", sub), "pick another name");
    }
    // The length test has to come first, because front() and back() must not be called on an empty
    // string. "a-b" passes; "ab", "-ab" and "ab-" do not.
    bool valid = sub.size() >= 3 && sub.size() <= 32 && sub.front() != '-' && sub.back() != '-';
    // Capital letters are refused rather than lowered, so the name is stored exactly as it was
    // asked for.
    for (char c : sub) valid &= (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!valid) {
      return ErrorReply(400, "SUBDOMAIN_INVALID", "subdomain must be 3 to 32 of a-z, 0-9 and inner '-'",
                        "pick another name");
    }
    const auto port = body->find("local_port");
    // The tests build on each other: the member exists, then is an integer, and only then is read.
    // The text "80" and the number 80.0 are both refused.
    if (port == body->end() || !port->is_number_integer() || port->get<int64_t>() < 1 ||
        port->get<int64_t>() > 65535) {
      return ErrorReply(400, "INVALID_PORT", "local_port must be 1 to 65535");
    }
    Result<std::vector<Tunnel>> ts = store_.Tunnels(a.id);
    if (!ts.ok()) return Internal("store failed");
    // Counts the same list that GET returns. With 14 tunnels one more is accepted; with 15 the
    // request is refused.
    if (ts->size() >= kMaxTunnels) {
      return ErrorReply(400, "TUNNEL_LIMIT_REACHED", "an account has at most 15 tunnels", "delete one first");
    }
    const int64_t now = opts_.now();
    Result<Tunnel> t = store_.AddTunnel({.account_id = a.id, .subdomain = sub, .local_port = port->get<int64_t>(),
                                         .enabled = true, .created_at = now, .updated_at = now});
    if (!t.ok()) {
      // The store decides whether a name is free at the moment of adding, so no lookup is made
      // beforehand. ErrTaken becomes a 409 and other errors a 500.
      if (Is(t.error(), ErrTaken())) return ErrorReply(409, "SUBDOMAIN_TAKEN", "subdomain already in use", "pick another name");
      return Internal("store failed");
    }
    return JSONReply(200, tunnel_json(*t));
  }
  const std::optional<int64_t> id = ParseID(PopSegment(rest));
  if (!id || !rest.empty()) return NotFound();
  if (req.method == "PATCH") {
    const std::optional<json> body = BodyObject(req);
    // Only true and false are accepted; 1 or "true" is a bad request, and nothing is changed.
    if (!body || !body->contains("enabled") || !(*body)["enabled"].is_boolean()) {
      return BadRequest("enabled must be a boolean");
    }
    // The account's id is passed too, and an empty result becomes a 404 like that of an unknown
    // id.
    Result<std::optional<Tunnel>> t = store_.SetTunnelEnabled(a.id, *id, (*body)["enabled"].get<bool>(), opts_.now());
    if (!t.ok()) return Internal("store failed");
    if (!*t) return NotFound();
    return JSONReply(200, tunnel_json(**t));
  }
  if (req.method == "DELETE") {
    Result<bool> gone = store_.DeleteTunnel(a.id, *id);
    if (!gone.ok()) return Internal("store failed");
    return *gone ? JSONReply(200, json::object()) : NotFound();
  }
  return NotFound();
}

Response Api::DeskRelay() {
  // No relay means a 200 with an empty body, so a client has to test for that before it parses
  // JSON.
  if (opts_.desk_relay.empty()) return Response::JSON(200, "");
  uint8_t ticket[32];
  if (RAND_bytes(ticket, sizeof ticket) != 1) return Internal("no random bytes");
  // The 32 random bytes become 64 hex digits. The ticket is not kept here, so each call hands out
  // a new one.
  return JSONReply(200, {{"relay", opts_.desk_relay}, {"ticket", HexEncode(std::span<const uint8_t>(ticket))}});
}

Response Api::DeleteAccount(const Account& a) {
  // The list is fetched before anything is removed: if devnet-control does not answer, the account
  // and its nodes stay as they are and the request can be repeated.
  Result<json> nodes = ControlNodes(control_);
  if (!nodes.ok()) return Unreachable();
  for (const json& n : *nodes) {
    // Nodes are found by login name while the account still exists; its own record goes last.
    if (n.is_object() && Str(n, "user") == LoginName(a)) {
      (void)control_.Admin("DELETE", Sprintf("/admin/nodes/%d", n.value("id", int64_t{0})), "");
    }
  }
  if (Error e = store_.DeleteAccount(a.id)) return Internal("store failed");
  return JSONReply(200, json::object());
}

Response Api::MigrateNode(const Request& req, const Account& a) {
  const std::optional<json> body = BodyObject(req);
  if (!body || !body->contains("node_id")) return BadRequest("node_id is required");
  const json& v = (*body)["node_id"];
  // The number 12 and the text "12" both become "12", so one comparison serves both. Other types
  // give "" and are refused next.
  const std::string wanted = v.is_string() ? v.get<std::string>() : v.is_number_integer() ? v.dump() : "";
  if (wanted.empty()) return BadRequest("node_id must be a text or an integer");
  Result<json> nodes = ControlNodes(control_);
  if (!nodes.ok()) return Unreachable();
  const std::string user = LoginName(a);
  for (const json& n : *nodes) {
    if (!n.is_object()) continue;
    const int64_t id = n.value("id", int64_t{-1});
    // Either id will do: the stable one or the numeric one written as text.
    if (Str(n, "stableId") != wanted && std::to_string(id) != wanted) continue;
    const std::string owner = Str(n, "user");
    // A node moves only from this user or from a guest. For another owner the break leads to the
    // same 404 as an unknown node.
    if (owner != user && !owner.ends_with("-guest")) break;
    // The new owner has to exist in devnet-control before the node can be handed to it.
    if (Error e = EnsureUser(user)) return Unreachable();
    Result<std::pair<int, std::string>> r =
        control_.Admin("POST", Sprintf("/admin/nodes/%d/owner", id), json{{"user", user}}.dump());
    if (!r.ok() || r->first != 200) return Unreachable();
    // Answers like /me/connect, with a new key for the account, but with the node's own host name
    // in place of the configured one.
    return Connect(a, Str(n, "hostName"));
  }
  return NotFound();
}

}  // namespace halvern::svc
