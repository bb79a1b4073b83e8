// File: devnet/control/server.h
//
// The coordination server of the local mesh: the server's answers to what
// nodes ask over the Noise channel (registration, the map long poll,
// set-dns, device attributes), the key answer, interactive logins, and the
// admin calls. The network side (HTTP/1.1 listeners, the upgrade) is in
// service.h; state lives in a `Store`.
//
// The server is made of parts over one shared ServerState (the store, its
// in-memory view, the options; server_state.h):
//   registrar.h        registration, logins, the admin's node decisions
//   map_fanout.h       the map long polls and the delivery of node changes
//   web_checks.h, c2n_requests.h, device_requests.h, qka_routes.h
//                      the side requests: identity checks, control-to-node
//                      round trips, set-dns and device attributes, the
//                      network lock
// This class holds the Noise connections, routes each request to its part
// and closes the parts in order.
//
// Polls and the fan-out read the view, loaded on first use and kept current
// by the server's own writes; a write made to the store behind the server's
// back after that is not seen.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "corvcfg/map.h"
#include "devnet/control/c2n_requests.h"
#include "devnet/control/device_requests.h"
#include "devnet/control/map_fanout.h"
#include "devnet/control/policy.h"
#include "devnet/control/public_api.h"
#include "devnet/control/qka_routes.h"
#include "devnet/control/registrar.h"
#include "devnet/control/request_bodies.h"
#include "devnet/control/script.h"
#include "devnet/control/server_options.h"
#include "devnet/control/server_state.h"
#include "devnet/control/store.h"
#include "devnet/control/web_checks.h"
#include "net/http2serve/server.h"
#include "net/netio/conn.h"
#include "types/key/machine.h"

namespace halvern::devcontrol {

// A node as the admin sees it.
struct NodeSummary {
  NodeRecord record;
  bool online = false;
};

class Server {
 public:
  // `store` must outlive the server. Fails when the store cannot give the
  // server keys.
  static Result<std::unique_ptr<Server>> New(Store& store, ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  key::MachinePublic NoiseKey() const { return keys_.Noise.Public(); }
  key::MachinePublic LegacyKey() const { return keys_.Legacy.Public(); }
  const key::MachinePrivate& NoisePrivate() const { return keys_.Noise; }
  Store& store() { return state_.store(); }
  Script& script() { return *script_; }
  PublicAPI& public_api() { return public_api_; }
  Time Now() const { return state_.Now(); }
  Duration IdleTimeout() const { return state_.opts().idle_timeout; }

  // The body of GET /key?v=<version>: JSON with both keys; a version below
  // the Noise protocol's gets the bare hex legacy key.
  std::string KeyAnswer(int version) const;

  // Serves HTTP/2 on an upgraded Noise connection whose client proved
  // `peer`, until the connection ends. Sends the early payload first.
  // `early_payload` false: none, whatever the options say.
  void ServeNoise(std::shared_ptr<netio::Conn> conn, const key::MachinePublic& peer, bool early_payload = true)
      HV_EXCLUDES(mu_);

  // The page of GET /login/<token> (form), and its POST (approve as the
  // login name `user`). Status and body.
  std::pair<int, std::string> LoginPage(const std::string& token) { return registrar_.LoginPage(token); }
  std::pair<int, std::string> ApproveLoginToken(const std::string& token, const std::string& user) {
    return registrar_.ApproveLoginToken(token, user);
  }

  // Replaces the policy; every long poll gets a full map under it.
  void SetPolicy(std::shared_ptr<const Policy> p);

  // ---- admin calls ----
  Result<NewAuthKey> CreateAuthKey(const std::string& user, AuthKeyOptions opts) {
    return registrar_.CreateAuthKey(user, std::move(opts));
  }
  Error ApproveLogin(int64_t login_id, const std::string& user) { return registrar_.ApproveLogin(login_id, user); }
  Error AuthorizeMachine(corvcfg::NodeID id) { return registrar_.AuthorizeMachine(id); }
  Error SetOwner(corvcfg::NodeID id, const std::string& user) { return registrar_.SetOwner(id, user); }
  Error ApproveRoutes(corvcfg::NodeID id, const std::vector<netip::Prefix>& routes) {
    return registrar_.ApproveRoutes(id, routes);
  }
  Error ExpireNodeKey(corvcfg::NodeID id) { return registrar_.ExpireNodeKey(id); }
  Error SetTags(corvcfg::NodeID id, std::vector<std::string> tags) { return registrar_.SetTags(id, std::move(tags)); }
  Error SetAttributes(corvcfg::NodeID id, corvcfg::NodeCapMap attrs) {
    return registrar_.SetAttributes(id, std::move(attrs));
  }
  Error DeleteNode(corvcfg::NodeID id) { return registrar_.DeleteNode(id); }
  // Sends `msg` as is to every long poll of the node.
  Error PushMapResponse(corvcfg::NodeID id, const corvcfg::MapResponse& msg) {
    return fanout_.PushMapResponse(id, msg);
  }
  // A control-to-node round trip: sends the node a c2n ping carrying
  // `http_request` (one HTTP/1.1 request) and waits up to `timeout` for the
  // node to post its recorded HTTP response back over Noise; that response.
  Result<std::string> C2N(corvcfg::NodeID id, const std::string& http_request, Duration timeout) {
    return c2n_.RoundTrip(id, http_request, timeout);
  }
  Result<std::vector<NodeSummary>> Nodes();
  // Long polls open now.
  size_t PollCount() { return fanout_.PollCount(); }

  // Opens a long poll of registered node `id` that writes to `sink` (an
  // in-process receiver): its full map, then what a streaming map request
  // would get.
  Error AttachPoll(corvcfg::NodeID id, std::shared_ptr<MapSink> sink) {
    return fanout_.AttachPoll(id, std::move(sink));
  }
  // Messages encoded (JSON, compressed, framed) since the server started.
  uint64_t MessagesEncoded() const { return fanout_.MessagesEncoded(); }
  // Peer records encoded as JSON for full maps; a record is encoded again
  // only when what it shows changed.
  uint64_t PeerRecordsEncoded() const { return fanout_.PeerRecordsEncoded(); }

  // Policy compilations since the server started: one per change of the
  // policy or of what it reads of the nodes.
  uint64_t PolicyCompilations() const { return state_.view().PolicyCompilations(); }

  // ---- network lock (qka_routes.h) ----
  // Turns the lock on from a signed genesis and stores each node's
  // signature (by node ID; the genesis' keys must accept each); every poll
  // hears of it.
  Error EnableQKA(const std::vector<uint8_t>& genesis, const std::map<corvcfg::NodeID, std::vector<uint8_t>>& sigs) {
    return qka_routes_.Enable(genesis, sigs);
  }
  // The lock's head as base32 text; an error while it is off.
  Result<std::string> QKAHead() { return qka_routes_.Head(); }
  // Stores a node-key signature the lock accepts, as "/machine/qka/sign"
  // does.
  Error SubmitQKASignature(const std::vector<uint8_t>& sig) { return qka_routes_.SubmitSignature(sig); }

  // Ends every long poll and every Noise connection.
  void Close() HV_EXCLUDES(mu_);

  // The device web client's identity check (web_checks.h): the page of a
  // check, and its completion by the owner of the checked node (a login
  // name) or, with an empty user, by the admin.
  std::pair<int, std::string> WebClientCheckPage(const std::string& id) { return webchecks_.CheckPage(id); }
  std::pair<int, std::string> CompleteWebClientCheck(const std::string& id, const std::string& user) {
    return webchecks_.Complete(id, user);
  }

  // The framing of one map stream message: 4-byte little-endian length and
  // one zstd frame of the JSON.
  static std::string FrameMessage(std::string_view json) { return FrameMapMessage(json); }

 private:
  struct ConnInfo {
    key::MachinePublic peer;
    std::shared_ptr<netio::Conn> conn;
  };

  Server(Store& store, ServerOptions opts, ServerKeys keys);

  void HandleNoise(const ConnInfo& conn, http2serve::Request req, std::shared_ptr<http2serve::ResponseWriter> w)
      HV_EXCLUDES(mu_);

  const ServerKeys keys_;
  ServerState state_;
  const std::shared_ptr<Script> script_;
  PublicAPI public_api_;

  MapFanout fanout_;
  Registrar registrar_;
  WebChecks webchecks_;
  C2NRequests c2n_;
  DeviceRequests device_;
  QKARoutes qka_routes_;

  Mutex mu_;
  uint64_t next_conn_ HV_GUARDED_BY(mu_) = 0;
  std::map<std::string, ConnInfo> conns_ HV_GUARDED_BY(mu_);
  // Requests a script keeps open without an answer, until Close.
  std::vector<std::shared_ptr<http2serve::ResponseWriter>> silent_ HV_GUARDED_BY(mu_);

  // Last: destroyed first, its destructor waits for the handlers, which use
  // everything above.
  http2serve::Server h2_;
};

}  // namespace halvern::devcontrol
