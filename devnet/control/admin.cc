/*
 * Answers admin requests on one connection: each is read, checked, carried out on the server and
 * answered with a status and a JSON body. ServeAdmin does the reading and writing and hands each
 * request to HandleAdmin, which checks the bearer token before it looks at the path. HandleAdmin
 * then cuts the path into segments and picks a branch by their count, their text and the method.
 * Actions on a single node go on to NodeAction, and paths under qka go to HandleAdminQKA. Bodies
 * are decoded into the request structs and checked before the server, its store or its script is
 * called, and FromError turns an Error into a status.
 */
#include "devnet/control/admin.h"

#include <openssl/crypto.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/sprintf.h"
#include "devnet/control/qka_server.h"
#include "net/beaststream/beaststream.h"
#include "types/wire/codec.h"
#include "types/wire/record.h"

namespace halvern::devcontrol {

struct AdminUserRequest {
  std::string LoginName;
};
constexpr auto kAdminUserRequestFields = wire::Fields(HV_WIRE_FIELD_AS(AdminUserRequest, LoginName, "loginName"));
HV_WIRE_DEFINE(AdminUserRequest, kAdminUserRequestFields)

struct AdminAuthKeyRequest {
  std::string User;
  bool Reusable = false;
  bool Ephemeral = false;
  bool Preauthorized = false;
  // The list can be unset as well as empty, so HandleAdmin tests it before it copies the tags.
  wire::List<std::string> Tags;
  // A span counted from the server's clock when the key is made, not a point in time.
  int64_t ExpiresInSeconds = 0;
};
constexpr auto kAdminAuthKeyRequestFields =
    wire::Fields(HV_WIRE_FIELD_AS(AdminAuthKeyRequest, User, "user"),
                 HV_WIRE_FIELD_AS(AdminAuthKeyRequest, Reusable, "reusable"),
                 HV_WIRE_FIELD_AS(AdminAuthKeyRequest, Ephemeral, "ephemeral"),
                 HV_WIRE_FIELD_AS(AdminAuthKeyRequest, Preauthorized, "preauthorized"),
                 HV_WIRE_FIELD_AS(AdminAuthKeyRequest, Tags, "tags"),
                 HV_WIRE_FIELD_AS(AdminAuthKeyRequest, ExpiresInSeconds, "expiresInSeconds"));
HV_WIRE_DEFINE(AdminAuthKeyRequest, kAdminAuthKeyRequestFields)

struct AdminAuthKeyResponse {
  std::string ID;
  std::string Key;
};
constexpr auto kAdminAuthKeyResponseFields = wire::Fields(HV_WIRE_FIELD_AS(AdminAuthKeyResponse, ID, "id"),
                                                          HV_WIRE_FIELD_AS(AdminAuthKeyResponse, Key, "key"));
HV_WIRE_DEFINE(AdminAuthKeyResponse, kAdminAuthKeyResponseFields)

struct AdminApproveRequest {
  // Serves two calls, the approval of a login and the change of a node's owner; both refuse an
  // empty user with 400.
  std::string User;
};
constexpr auto kAdminApproveRequestFields = wire::Fields(HV_WIRE_FIELD_AS(AdminApproveRequest, User, "user"));
HV_WIRE_DEFINE(AdminApproveRequest, kAdminApproveRequestFields)

struct AdminApproveRoutesRequest {
  wire::List<netip::Prefix> Routes;
};
constexpr auto kAdminApproveRoutesRequestFields =
    wire::Fields(HV_WIRE_FIELD_AS(AdminApproveRoutesRequest, Routes, "routes"));
HV_WIRE_DEFINE(AdminApproveRoutesRequest, kAdminApproveRoutesRequestFields)

struct AdminNode {
  int64_t ID = 0;
  // Taken from the record's Host, while HostName below is the name in the node's own host info;
  // the two can differ.
  std::string Name;
  std::string User;
  key::MachinePublic Machine;
  key::NodePublic NodeKey;
  wire::List<netip::Addr> Addresses;
  Time KeyExpiry;
  bool Ephemeral = false;
  bool MachineAuthorized = false;
  wire::List<std::string> Tags;
  // Comes from the server's summary of the node, not from the stored record like most of its
  // neighbours.
  bool Online = false;
  Time LastSeen;
  int64_t Registrations = 0;
  // What a device list shows.
  corvcfg::StableNodeID StableID;
  // This, OS and AdvertisedRoutes keep their defaults for a node whose record has no host info.
  std::string HostName;
  std::string OS;
  Time Created;
  wire::List<netip::Prefix> AdvertisedRoutes;
};
constexpr auto kAdminNodeFields = wire::Fields(
    HV_WIRE_FIELD_AS(AdminNode, ID, "id"), HV_WIRE_FIELD_AS(AdminNode, Name, "name"),
    HV_WIRE_FIELD_AS(AdminNode, User, "user"), HV_WIRE_FIELD_AS(AdminNode, Machine, "machine"),
    HV_WIRE_FIELD_AS(AdminNode, NodeKey, "nodeKey"), HV_WIRE_FIELD_AS(AdminNode, Addresses, "addresses"),
    HV_WIRE_FIELD_AS(AdminNode, KeyExpiry, "keyExpiry"), HV_WIRE_FIELD_AS(AdminNode, Ephemeral, "ephemeral"),
    HV_WIRE_FIELD_AS(AdminNode, MachineAuthorized, "machineAuthorized"), HV_WIRE_FIELD_AS(AdminNode, Tags, "tags"),
    HV_WIRE_FIELD_AS(AdminNode, Online, "online"), HV_WIRE_FIELD_AS(AdminNode, LastSeen, "lastSeen"),
    HV_WIRE_FIELD_AS(AdminNode, Registrations, "registrations"), HV_WIRE_FIELD_AS(AdminNode, StableID, "stableId"),
    HV_WIRE_FIELD_AS(AdminNode, HostName, "hostName"), HV_WIRE_FIELD_AS(AdminNode, OS, "os"),
    HV_WIRE_FIELD_AS(AdminNode, Created, "created"), HV_WIRE_FIELD_AS(AdminNode, AdvertisedRoutes, "advertisedRoutes"));
HV_WIRE_DEFINE(AdminNode, kAdminNodeFields)

struct AdminLogin {
  int64_t ID = 0;
  key::MachinePublic Machine;
  key::NodePublic NodeKey;
  Time Expires;
  // Derived, not stored: true when the login record names an approving user.
  bool Approved = false;
};
constexpr auto kAdminLoginFields = wire::Fields(
    HV_WIRE_FIELD_AS(AdminLogin, ID, "id"), HV_WIRE_FIELD_AS(AdminLogin, Machine, "machine"),
    HV_WIRE_FIELD_AS(AdminLogin, NodeKey, "nodeKey"), HV_WIRE_FIELD_AS(AdminLogin, Expires, "expires"),
    HV_WIRE_FIELD_AS(AdminLogin, Approved, "approved"));
HV_WIRE_DEFINE(AdminLogin, kAdminLoginFields)

std::pair<int, std::string> JSONError(int status, std::string_view msg) {
  // The message goes through the writer as a JSON string; pasted in by hand, a quote inside it
  // would break the object.
  wire::Writer w;
  w.BeginObject();
  w.Key("error");
  w.String(msg);
  w.EndObject();
  return {status, w.Take()};
}

namespace {

namespace http = boost::beast::http;

// Sorts an error by kind: not found gives 404, conflict gives 409 and whatever else gives 500. The
// message reaches the caller unchanged in all three cases.
std::pair<int, std::string> FromError(const Error& err) {
  if (Is(err, ErrNotFound())) return JSONError(404, err.Message());
  if (Is(err, ErrConflict())) return JSONError(409, err.Message());
  return JSONError(500, err.Message());
}

// Encodes v as the body of a 200 answer. If encoding fails, the caller gets a 500 with a fixed
// text, and the encoder's own error is dropped.
template <typename T>
std::pair<int, std::string> OK(const T& v) {
  Result<std::string> json = wire::Marshal(v);
  if (!json.ok()) return JSONError(500, "encoding failed");
  return {200, *json};
}

// The header must equal "Bearer " plus the token byte for byte: for the token abc that is the 10
// characters "Bearer abc". An empty token matches nothing, or else a bare "Bearer " would be let
// in. The sizes must be compared before CRYPTO_memcmp, which reads want.size() bytes from both
// buffers and would run past the end of a shorter header. Its running time does not tell where the
// two differ.
bool TokenMatches(const std::string& token, const std::string& authorization) {
  const std::string want = "Bearer " + token;
  return !token.empty() && authorization.size() == want.size() &&
         CRYPTO_memcmp(authorization.data(), want.data(), want.size()) == 0;
}

// Accepts plain decimal digits and gives nullopt for a sign, a space or an empty string. Leading
// zeros pass, so "007" is 7.
std::optional<int64_t> ParseID(std::string_view s) {
  // Eighteen digits reach at most 999999999999999999, which is below the int64_t maximum of
  // 9223372036854775807, so the sum below cannot overflow.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "42" v goes from 0 to 4 and then to 4 * 10 + 2 = 42.
    v = v * 10 + (c - '0');
  }
  return v;
}

// Empty segments vanish, so "//admin/nodes/" gives "admin" and "nodes", the same as
// "/admin/nodes". The results are views into path, so the text behind it must outlive them.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    // The rest keeps its leading slash, which the next turn strips. The npos case needs its own
    // arm, since substr throws when it starts past the end.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  return out;
}

// Runs one action on one node. Branches that only succeed or fail leave their result in err for
// the shared ending, while a bad body returns 400 at once, before the server is called.
std::pair<int, std::string> NodeAction(Server& server, corvcfg::NodeID id, const std::string& method,
                                       std::string_view action, const std::string& body) {
  Error err;
  // An empty action means that the path ended at the node id. DELETE counts only there: with an
  // action it falls to the next test and gets 405, as a GET does. A POST without an action matches
  // no name and ends in 404.
  if (action.empty() && method == "DELETE") {
    err = server.DeleteNode(id);
  } else if (method != "POST") {
    return JSONError(405, "method not allowed");
  } else if (action == "authorize") {
    err = server.AuthorizeMachine(id);
  } else if (action == "owner") {
    AdminApproveRequest req;
    // Unmarshal returns an Error that tests true on failure, hence the return inside the if.
    if (Error e = wire::Unmarshal(body, &req)) return JSONError(400, e.Message());
    if (req.User.empty()) return JSONError(400, "user is required");
    err = server.SetOwner(id, req.User);
  } else if (action == "approve-routes") {
    AdminApproveRoutesRequest req;
    if (Error e = wire::Unmarshal(body, &req)) return JSONError(400, e.Message());
    if (!req.Routes || req.Routes->empty()) return JSONError(400, "routes are required");
    // Every prefix is checked before the server is called, so one invalid route in the list means
    // that none of them is approved.
    for (const netip::Prefix& r : *req.Routes) {
      if (!r.IsValid()) return JSONError(400, "invalid route");
    }
    err = server.ApproveRoutes(id, *req.Routes);
  } else if (action == "expire") {
    err = server.ExpireNodeKey(id);
  } else if (action == "tags") {
    // The body is a bare JSON array. Unlike the routes above, an empty array is passed on to the
    // server.
    std::vector<std::string> tags;
    if (Error e = wire::Unmarshal(body, &tags)) return JSONError(400, e.Message());
    err = server.SetTags(id, std::move(tags));
  } else if (action == "attributes") {
    corvcfg::NodeCapMap attrs;
    if (Error e = wire::Unmarshal(body, &attrs)) return JSONError(400, e.Message());
    err = server.SetAttributes(id, std::move(attrs));
  } else if (action == "c2n") {
    // The body here is raw HTTP text, not JSON, so only its presence is checked.
    if (body.empty()) return JSONError(400, "an HTTP request is required");
    // The call returns with the node's answer or an error, and ServeAdmin reads no further request
    // from this connection until then.
    Result<std::string> answer = server.C2N(id, body, 30 * kSecond);
    if (!answer.ok()) return FromError(answer.error());
    return {200, *answer};
  } else if (action == "map-response") {
    corvcfg::MapResponse msg;
    if (Error e = wire::Unmarshal(body, &msg)) return JSONError(400, e.Message());
    err = server.PushMapResponse(id, msg);
  } else {
    return JSONError(404, "not found");
  }
  if (err) return FromError(err);
  return {200, "{}"};
}

}  // namespace

// The token check comes first, so a caller without the token gets the same 401 for every path and
// cannot learn which ones exist. The branches below test the segment count before they index
// parts. A known path with a wrong method mostly falls through to the 404 at the end; the 405
// comes from NodeAction alone.
std::pair<int, std::string> HandleAdmin(Server& server, const std::string& token, const std::string& method,
                                        const std::string& path, const std::string& body,
                                        const std::string& authorization) {
  if (!TokenMatches(token, authorization)) return JSONError(401, "missing or wrong admin token");
  const std::vector<std::string_view> parts = Split(path);
  // A path of "" or "/" gives no segments, so emptiness is tested before parts[0] is read.
  if (parts.empty() || parts[0] != "admin") return JSONError(404, "not found");
  Store& store = server.store();
  // Taken for every method and length; HandleAdminQKA gives its own 404 for what it does not know.
  if (parts.size() >= 2 && parts[1] == "qka") return HandleAdminQKA(server, method, parts, body);

  if (parts.size() == 2 && parts[1] == "users" && method == "POST") {
    AdminUserRequest req;
    if (Error e = wire::Unmarshal(body, &req)) return JSONError(400, e.Message());
    if (req.LoginName.empty()) return JSONError(400, "loginName is required");
    Result<UserRecord> u = store.GetOrCreateUser(req.LoginName, server.Now());
    if (!u.ok()) return FromError(u.error());
    wire::Writer w;
    w.BeginObject();
    w.Key("id");
    w.Int(u->ID.value());
    w.EndObject();
    return {200, w.Take()};
  }
  if (parts.size() == 2 && parts[1] == "authkeys" && method == "POST") {
    AdminAuthKeyRequest req;
    if (Error e = wire::Unmarshal(body, &req)) return JSONError(400, e.Message());
    if (req.User.empty()) return JSONError(400, "user is required");
    if (req.ExpiresInSeconds < 0) return JSONError(400, "expiresInSeconds must not be negative");
    AuthKeyOptions opts;
    opts.Reusable = req.Reusable;
    opts.Ephemeral = req.Ephemeral;
    opts.Preauthorized = req.Preauthorized;
    if (req.Tags) opts.Tags = *req.Tags;
    // 60 sets an expiry one minute past the server's clock. 0 skips the line and leaves
    // opts.Expires at its default.
    if (req.ExpiresInSeconds > 0) opts.Expires = server.Now().Add(req.ExpiresInSeconds * kSecond);
    Result<NewAuthKey> k = server.CreateAuthKey(req.User, opts);
    if (!k.ok()) return FromError(k.error());
    return OK(AdminAuthKeyResponse{.ID = k->Info.ID, .Key = k->Key});
  }
  if (parts.size() == 2 && parts[1] == "nodes" && method == "GET") {
    Result<std::vector<NodeSummary>> nodes = server.Nodes();
    if (!nodes.ok()) return FromError(nodes.error());
    std::vector<AdminNode> out;
    for (const NodeSummary& s : *nodes) {
      const NodeRecord& n = s.record;
      AdminNode a{.ID = n.ID.value(), .Name = n.Host, .Machine = n.Machine, .NodeKey = n.NodeKey,
                  .KeyExpiry = n.KeyExpiry, .Ephemeral = n.Ephemeral, .MachineAuthorized = n.MachineAuthorized,
                  .Tags = n.Tags, .Online = s.online, .LastSeen = n.LastSeen, .Registrations = n.Registrations};
      // A failed lookup does not fail the list: the node is still shown, with an empty user.
      if (Result<UserRecord> u = store.UserByID(n.User); u.ok()) a.User = u->LoginName;
      a.Addresses = std::vector<netip::Addr>{n.IPv4, n.IPv6};
      a.StableID = n.StableID;
      a.Created = n.Created;
      if (n.Hostinfo) {
        a.HostName = n.Hostinfo->Hostname;
        a.OS = n.Hostinfo->OS;
        a.AdvertisedRoutes = n.Hostinfo->RoutableIPs;
      }
      out.push_back(std::move(a));
    }
    return OK(out);
  }
  if (parts.size() == 2 && parts[1] == "logins" && method == "GET") {
    Result<std::vector<LoginRecord>> logins = store.ListLogins(server.Now());
    if (!logins.ok()) return FromError(logins.error());
    std::vector<AdminLogin> out;
    for (const LoginRecord& l : *logins) {
      out.push_back({.ID = l.ID, .Machine = l.Machine, .NodeKey = l.NodeKey, .Expires = l.Expires,
                     .Approved = !l.ApprovedUser.IsZero()});
    }
    return OK(out);
  }
  if (parts.size() == 4 && parts[1] == "logins" && parts[3] == "approve" && method == "POST") {
    // The id, the body and the user are all checked before ApproveLogin, so a malformed request
    // changes nothing. For /admin/logins/7/approve the id is the third segment.
    const std::optional<int64_t> id = ParseID(parts[2]);
    if (!id) return JSONError(400, "bad login id");
    AdminApproveRequest req;
    if (Error e = wire::Unmarshal(body, &req)) return JSONError(400, e.Message());
    if (req.User.empty()) return JSONError(400, "user is required");
    if (Error err = server.ApproveLogin(*id, req.User)) return FromError(err);
    return {200, "{}"};
  }
  if (parts.size() == 4 && parts[1] == "webclient" && parts[3] == "complete" && method == "POST") {
    // This id stays text and does not go through ParseID.
    const auto [status, text] = server.CompleteWebClientCheck(std::string(parts[2]), "");
    // The server picks the status here, and its text becomes the error message; on success the
    // text is dropped.
    if (status != 200) return JSONError(status, text);
    return {200, "{}"};
  }
  // Every script path with at least three segments is answered in this block, which ends in its
  // own 404. "/admin/script" alone has two segments and falls to the last return.
  if (parts.size() >= 3 && parts[1] == "script") {
    Script& script = server.script();
    if (parts[2] == "rules" && parts.size() == 3 && method == "GET") {
      wire::Writer w;
      w.BeginArray();
      for (const Script::Entry& e : script.Rules()) {
        w.BeginObject();
        w.Key("id");
        w.Int(static_cast<int64_t>(e.id));
        w.Key("name");
        w.String(e.rule.name);
        w.Key("path");
        w.String(e.rule.path);
        w.Key("matched");
        w.Int(static_cast<int64_t>(e.matched));
        w.EndObject();
      }
      w.EndArray();
      return {200, w.Take()};
    }
    if (parts[2] == "rules" && parts.size() == 3 && method == "POST") {
      Result<ScriptRule> rule = ParseScriptRule(body);
      if (!rule.ok()) return JSONError(400, rule.error().Message());
      wire::Writer w;
      w.BeginObject();
      w.Key("id");
      // This is the id that a later DELETE on a single rule takes.
      w.Int(static_cast<int64_t>(script.Add(std::move(*rule))));
      w.EndObject();
      return {200, w.Take()};
    }
    // Three segments mean all rules and four mean one. As Split drops empty segments,
    // "/admin/script/rules/" without an id lands here too.
    if (parts[2] == "rules" && parts.size() == 3 && method == "DELETE") {
      script.Clear();
      return {200, "{}"};
    }
    if (parts[2] == "rules" && parts.size() == 4 && method == "DELETE") {
      const std::optional<int64_t> id = ParseID(parts[3]);
      if (!id) return JSONError(400, "bad rule id");
      // ParseID never gives a negative number, so the cast to unsigned keeps the value.
      if (!script.Remove(static_cast<uint64_t>(*id))) return JSONError(404, "no such rule");
      return {200, "{}"};
    }
    if (parts[2] == "recorded" && parts.size() == 3 && method == "GET") {
      wire::Writer w;
      w.BeginArray();
      for (const ScriptRequest& r : script.Recorded()) {
        w.BeginObject();
        w.Key("method");
        w.String(r.method);
        w.Key("path");
        w.String(r.path);
        w.Key("nodeKey");
        w.String(r.node_key);
        w.Key("machineKey");
        w.String(r.machine_key);
        w.Key("body");
        w.String(r.body);
        w.EndObject();
      }
      w.EndArray();
      return {200, w.Take()};
    }
    if (parts[2] == "record" && parts.size() == 3 && method == "POST") {
      bool on = false;
      if (Error e = wire::Unmarshal(body, &on)) return JSONError(400, e.Message());
      script.SetRecording(on);
      return {200, "{}"};
    }
    return JSONError(404, "not found");
  }
  if ((parts.size() == 3 || parts.size() == 4) && parts[1] == "nodes") {
    const std::optional<int64_t> id = ParseID(parts[2]);
    if (!id) return JSONError(400, "bad node id");
    // With three segments NodeAction gets an empty action, which it reads as a call on the node
    // itself.
    return NodeAction(server, corvcfg::NodeID(*id), method, parts.size() == 4 ? parts[3] : std::string_view(), body);
  }
  return JSONError(404, "not found");
}

void ServeAdmin(Server& server, const std::string& token, std::shared_ptr<netio::Conn> conn) {
  beaststream::ConnStream stream(*conn);
  // Lives outside the loop because a read may take in bytes of the next request; a fresh buffer
  // for each turn would lose them.
  boost::beast::flat_buffer buf;
  for (;;) {
    // A parser handles a single message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    // The limits are 16384 bytes of header and 1048576 bytes of body. A request over either makes
    // the read fail, and the connection closes without an answer.
    parser.header_limit(16 << 10);
    parser.body_limit(1 << 20);
    boost::system::error_code ec;
    (void)conn->SetReadDeadline(Time::Now().Add(30 * kSecond));
    // The 30-second read deadline set above spans the whole request, including the idle wait for
    // it on a connection that was kept open.
    http::read(stream, buf, parser, ec);
    if (ec) break;
    (void)conn->SetReadDeadline(Time());
    const auto& req = parser.get();
    std::string target(req.target());
    // "/admin/nodes?x=1" has its question mark at index 12 and becomes "/admin/nodes". Without
    // one, find gives npos and the whole target stays.
    target = target.substr(0, target.find('?'));
    // Beast gives an empty value for a missing Authorization header, which TokenMatches then
    // refuses.
    auto [status, body] = HandleAdmin(server, token, std::string(req.method_string()), target, req.body(),
                                      std::string(req[http::field::authorization]));
    // Content-Length counts the bytes of the body; the client needs it to find the end of the
    // answer on a connection that stays open.
    const std::string out = Sprintf("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
                                    status, status == 200 ? "OK" : "Error", body.size(), body);
    if (!conn->Write(out).ok() || !req.keep_alive()) break;
  }
  (void)conn->Close();
}

}  // namespace halvern::devcontrol
