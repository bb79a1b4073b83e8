/*
 * Turns each upgraded Noise connection into an HTTP/2 session and hands its requests to the parts
 * that answer them. ServeNoise enters the connection in conns_ under a fresh tag, which comes back
 * as the remote address of each request; the h2_ callback uses it to find the peer's machine key
 * and calls HandleNoise, which lets the script act first and then routes by method and path. mu_
 * guards the table and the parked writers and is not held while a part handles a request.
 */
#include "devnet/control/server.h"

#include <optional>

#include "base/hex.h"
#include "base/sprintf.h"
#include "corvcfg/messages.h"
#include "devnet/control/noise_reply.h"
#include "net/netio/forwarding_conn.h"
#include "types/wire/codec.h"
#include "util/rands/rands.h"

namespace halvern::devcontrol {
namespace {

// Clients older than this speak no Noise and read the bare legacy key.
constexpr int kMinNoiseVersion = 28;
constexpr std::string_view kEarlyPayloadMagic("\xff\xff\xffQV", 5);

// The Noise connection as the HTTP/2 server sees it: its remote address
// names the entry of the connection table, so a handler knows which
// machine key the request came over.
class TaggedConn final : public netio::ForwardingConn {
 public:
  TaggedConn(std::shared_ptr<netio::Conn> c, std::string tag) : ForwardingConn(std::move(c)), tag_(std::move(tag)) {}
  netio::Addr RemoteAddr() const override { return {.network = "noise", .name = tag_}; }

 private:
  const std::string tag_;
};

// Only the three listed headers are copied, and a header sent twice gives two entries. machine_key
// comes from the connection's peer, while node_key is whatever the request's header says.
ScriptRequest ScriptRequestFor(const httpapi::Request& req, const key::MachinePublic& peer, const std::string& body) {
  ScriptRequest r;
  r.method = req.method;
  r.path = req.path;
  r.node_key = req.header.Get("Qv-Lb");
  r.machine_key = peer.String();
  for (std::string_view name : {"Content-Type", "Qv-Lb", "User-Agent"}) {
    for (const std::string& v : req.header.Values(name)) r.headers.emplace_back(std::string(name), v);
  }
  r.body = body;
  return r;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::New(Store& store, ServerOptions opts) {
  HV_ASSIGN_OR_RETURN(ServerKeys keys, store.LoadOrCreateServerKeys());
  return std::unique_ptr<Server>(new Server(store, std::move(opts), std::move(keys)));
}

Server::Server(Store& store, ServerOptions opts, ServerKeys keys)
    : keys_(std::move(keys)),
      state_(store, std::move(opts)),
      script_(state_.opts().script ? state_.opts().script : std::make_shared<Script>()),
      fanout_(state_),
      registrar_(state_, fanout_),
      webchecks_(state_),
      c2n_(state_, fanout_),
      device_(state_),
      qka_routes_(state_, fanout_),
      h2_([this](http2serve::Request r, std::shared_ptr<http2serve::ResponseWriter> w) {
        std::optional<ConnInfo> conn;
        {
          // Copied out so that mu_ is free before HandleNoise, which may lock it again to park a
          // writer. The copy's shared_ptr also keeps the connection object alive if ServeNoise
          // erases the entry meanwhile.
          MutexLock lk(mu_);
          if (auto it = conns_.find(r.remote_addr); it != conns_.end()) conn = it->second;
        }
        if (!conn) return ReplyError(*w, 500, "unknown connection");
        HandleNoise(*conn, std::move(r), std::move(w));
      },
          // Most sessions sit idle in a long poll: small request windows
          // and no header tables keep them cheap.
          http2serve::Options{.initial_window_bytes = 16 << 10,
                              .header_table_bytes = 0,
                              .response_queue_bytes = state_.opts().stream_queue_bytes,
                              .settings_timeout = state_.opts().idle_timeout,
                              .idle_timeout = state_.opts().idle_timeout}) {}

Server::~Server() { Close(); }

void Server::Close() {
  // 1. Refuse new work: the gate shuts, so no timer or context callback of
  //    a part starts anew, and each part sees the server closing.
  if (!state_.gate().Shut()) return;
  // 2. Stop the timers and end every long poll.
  fanout_.Close();
  // 3. Answer what is parked: scripted silences, follow-ups waiting for a
  //    login, identity-check waits.
  {
    MutexLock lk(mu_);
    for (auto& w : silent_) (void)w->End();
    silent_.clear();
  }
  registrar_.Close();
  webchecks_.Close();
  // 4. End the Noise connections; their handlers return.
  h2_.Close();
  // 5. Wake the round trips still waiting for a node.
  c2n_.Close();
  // 6. Wait for the callbacks already past the gate.
  state_.gate().WaitIdle();
}

std::string Server::KeyAnswer(int version) const {
  // Version 27 gets the legacy key as 64 hex digits, 28 gets the JSON with both keys.
  if (version < kMinNoiseVersion) return HexEncode(keys_.Legacy.Public().UntypedBytes());
  corvcfg::OverTLSPublicKeyResponse r{.LegacyPublicKey = keys_.Legacy.Public(), .PublicKey = keys_.Noise.Public()};
  return *wire::Marshal(r);
}

void Server::ServeNoise(std::shared_ptr<netio::Conn> conn, const key::MachinePublic& peer, bool early_payload) {
  if (state_.opts().early_payload && early_payload) {
    corvcfg::EarlyNoise e;
    (void)e.NodeKeyChallenge.UnmarshalText("chalpub:" + rands::HexString(64));
    const std::string json = *wire::Marshal(e);
    // The frame is 5 magic bytes, a 4-byte big-endian length and the JSON: for 300 bytes of JSON
    // the length goes out as 00 00 01 2c.
    std::string out(kEarlyPayloadMagic);
    const uint32_t n = static_cast<uint32_t>(json.size());
    for (int i = 3; i >= 0; i--) out += static_cast<char>((n >> (8 * i)) & 0xff);
    out += json;
    // Written straight to the connection before ServeConn takes it over, so it precedes the
    // server's HTTP/2 frames.
    if (!conn->Write(out).ok()) {
      (void)conn->Close();
      return;
    }
  }
  std::string tag;
  {
    MutexLock lk(mu_);
    if (state_.Closed()) {
      (void)conn->Close();
      return;
    }
    // The counter only grows, so the tags run noise-1, noise-2 and an old tag does not come to
    // name a newer connection. The entry has to exist before ServeConn, or a first request would
    // be answered 500.
    tag = Sprintf("noise-%d", ++next_conn_);
    conns_[tag] = ConnInfo{peer, conn};
  }
  h2_.ServeConn(std::make_shared<TaggedConn>(conn, tag));
  MutexLock lk(mu_);
  conns_.erase(tag);
}

void Server::HandleNoise(const ConnInfo& conn, http2serve::Request req, std::shared_ptr<http2serve::ResponseWriter> w) {
  const key::MachinePublic& peer = conn.peer;
  // The limit is 1 MiB (1 << 20 = 1048576 bytes); a failed read is answered 413 whatever its
  // cause.
  Result<std::string> body = ReadBody(*req.body, 1 << 20);
  if (!body.ok()) return ReplyError(*w, 413, "request body too large");
  std::string fields;
  if (std::optional<ScriptMatch> m = script_->Match(ScriptRequestFor(req, peer, *body))) {
    const ScriptAction& a = m->action;
    switch (a.type) {
      case ActionType::kStatus: {
        httpapi::Header h;
        for (const auto& [k, v] : a.headers) h.Add(k, v);
        (void)w->WriteHeader(a.status, h);
        if (!a.body.empty()) (void)w->Write(a.body);
        (void)w->End();
        return;
      }
      case ActionType::kSilent: {
        MutexLock lk(mu_);
        silent_.push_back(std::move(w));
        return;
      }
      // Closes the whole connection, so other requests multiplexed on it end as well.
      case ActionType::kClose:
        (void)conn.conn->Close();
        return;
      case ActionType::kRaw: {
        (void)w->WriteHeader(200);
        (void)w->Write(a.raw_bytes);
        // Without hold the stream ends after the raw bytes; with it, the writer is parked and the
        // client sees a stream that stays open.
        if (!a.hold) {
          (void)w->End();
          return;
        }
        MutexLock lk(mu_);
        silent_.push_back(std::move(w));
        return;
      }
      // These do not answer by themselves: the request goes on to its normal route with fields
      // set, which only the register and map handlers receive.
      case ActionType::kMap:
      case ActionType::kRegister:
        fields = a.fields_json;
        break;
      // Other action types leave the request to be routed as if no rule had matched.
      default:
        break;
    }
  }
  if (req.method == "POST" && req.path == "/machine/register") {
    return registrar_.HandleRegister(peer, *body, std::move(w), fields);
  }
  if (req.method == "POST" && req.path == "/machine/map") {
    return fanout_.HandleMap(peer, req.ctx, *body, std::move(w), fields);
  }
  // Matched on the path alone; the method is not passed on.
  if (req.path.starts_with("/machine/qka/")) return qka_routes_.Handle(peer, req.path, *body, std::move(w));
  if (req.method == "POST" && req.path == "/machine/set-dns") return device_.HandleSetDNS(peer, *body, std::move(w));
  if (req.method == "POST" && req.path.starts_with("/c2n/")) {
    // Drops the 5 characters of "/c2n/", so "/c2n/abc" is passed as "abc".
    return c2n_.HandleAnswer(peer, req.path.substr(5), *body, std::move(w));
  }
  if (req.method == "POST" && req.path.starts_with("/machine/webclient/")) {
    return webchecks_.Handle(peer, req.ctx, req.path, std::move(w));
  }
  if (req.method == "PATCH" && req.path == "/machine/set-device-attr") {
    return device_.HandleSetDeviceAttr(peer, *body, std::move(w));
  }
  ReplyError(*w, 404, "not found");
}

void Server::SetPolicy(std::shared_ptr<const Policy> p) {
  // The view must have the new policy before the full maps go out, or polls would be sent the old
  // rules.
  state_.view().SetPolicy(std::move(p));
  fanout_.SendFullMaps();
}

Result<std::vector<NodeSummary>> Server::Nodes() {
  HV_ASSIGN_OR_RETURN(std::vector<NodeRecord> nodes, state_.store().ListNodes());
  std::vector<NodeSummary> out;
  for (NodeRecord& n : nodes) {
    // Looked up before the next line moves the record away.
    const bool online = fanout_.IsOnline(n.ID);
    out.push_back({std::move(n), online});
  }
  return out;
}

}  // namespace halvern::devcontrol
