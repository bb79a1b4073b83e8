/*
 * Answers the requests under /machine/qka/ and carries lock changes on to the node records and the
 * polls. Handle decodes a body, checks that the node it names belongs to the calling machine, then
 * calls into the lock and turns the result or error into a reply. Enable and SubmitSignature have
 * the lock check signatures first, then write them to node records, then notify through the
 * fanout. Changed must run after the lock call has returned, because it calls Info, which takes
 * the lock server's mutex again.
 */
#include "devnet/control/qka_routes.h"

#include "base/sprintf.h"
#include "devnet/control/qka_server.h"

namespace halvern::devcontrol {
namespace {

// The results of the writes are dropped, so callers never learn that a reply failed. An empty body
// sends just the headers and the end.
void QKAReply(http2serve::ResponseWriter& w, int status, std::string_view content_type, std::string_view body) {
  httpapi::Header h;
  h.Set("Content-Type", std::string(content_type));
  (void)w.WriteHeader(status, h);
  if (!body.empty()) (void)w.WriteWait(body);
  (void)w.End();
}

void QKAReplyError(http2serve::ResponseWriter& w, int status, std::string_view msg) {
  QKAReply(w, status, "text/plain; charset=utf-8", std::string(msg) + "\n");
}

// A failed result becomes a 400 with its own message, and only a failed encoding gives 500.
// Callers that want another status for an error must reply before they get here.
template <typename T>
void QKAReplyJSON(http2serve::ResponseWriter& w, const Result<T>& v) {
  if (!v.ok()) return QKAReplyError(w, 400, v.error().Message());
  Result<std::string> json = wire::Marshal(*v);
  if (!json.ok()) return QKAReplyError(w, 500, "encoding the answer failed");
  QKAReply(w, 200, "application/json", *json + "\n");
}

}  // namespace

// A null map gives an empty one, so an init/finish without signatures can still enable the lock
// and stores none.
std::map<corvcfg::NodeID, std::vector<uint8_t>> QKASigMap(const wire::Map<corvcfg::NodeID, wire::Bytes>& m) {
  std::map<corvcfg::NodeID, std::vector<uint8_t>> out;
  if (m) {
    for (const auto& [id, sig] : *m) out[id] = sig;
  }
  return out;
}

// Info gives nothing when the lock was never set up or can't be loaded, and then no poll is told.
// After a disablement it still gives a value, with Disabled set, so the polls hear of that too.
void QKARoutes::Changed() {
  const std::optional<corvcfg::QKAInfo> info = state_.qka().Info();
  if (!info) return;
  fanout_.Broadcast([](const Poll&) { return std::optional<std::string>("qka"); },
                    [&](const Poll&) {
                      corvcfg::MapResponse r;
                      r.QKAInfo = info;
                      return r;
                    });
}

Error QKARoutes::Enable(const std::vector<uint8_t>& genesis,
                       const std::map<corvcfg::NodeID, std::vector<uint8_t>>& sigs) {
  HV_ASSIGN_OR_RETURN(std::vector<NodeRecord> nodes, state_.store().ListNodes());
  // Every signature is checked before the first is stored, so one bad entry leaves all node
  // records as they were.
  HV_ASSIGN_OR_RETURN(auto checked, state_.qka().CheckGenesisSignatures(genesis, sigs, nodes));
  for (const auto& entry : checked) {
    const std::vector<uint8_t>& sig = entry.second;
    HV_RETURN_IF_ERROR(state_.view().WriteNode(entry.first, [&](NodeRecord& n) { n.KeySignature = sig; }).error());
  }
  // Comes after the record writes, so a failed write returns before the lock is switched on.
  HV_RETURN_IF_ERROR(state_.qka().Enable(genesis));
  // The lock first: a node that hears of its signature before the lock
  // would filter its peers against the old (absent) lock anyway.
  Changed();
  for (const auto& [id, sig] : checked) fanout_.NodeChanged(id, true);
  return Error();
}

Result<std::string> QKARoutes::Head() { return state_.qka().Head(); }

// The record to update is found from the node key inside the signature, so the signed node may
// differ from the sender.
Error QKARoutes::SubmitSignature(const std::vector<uint8_t>& sig) {
  HV_ASSIGN_OR_RETURN(key::NodePublic nk, state_.qka().CheckSubmittedSignature(sig));
  HV_ASSIGN_OR_RETURN(NodeRecord n, state_.store().NodeByNodeKey(nk));
  HV_RETURN_IF_ERROR(state_.view().WriteNode(n.ID, [&](NodeRecord& r) { r.KeySignature = sig; }).error());
  fanout_.NodeChanged(n.ID, true);
  return Error();
}

void QKARoutes::Handle(const key::MachinePublic& peer, const std::string& path, const std::string& body,
                       std::shared_ptr<http2serve::ResponseWriter> w) {
  // Every request names the node that sends it; it must be this machine's.
  auto bound = [&](const key::NodePublic& nk) -> bool {
    int status = 0;
    Result<NodeRecord> n = state_.BoundNode(peer, nk, &status);
    if (!n.ok()) QKAReplyError(*w, status, n.error().Message());
    return n.ok();
  };
  // Sends the error reply itself, so a caller that gets false must return without replying again.
  // Works for any request type with a NodeKey.
  auto parse = [&](auto* req) -> bool {
    if (Error err = wire::Unmarshal(body, req)) {
      QKAReplyError(*w, 400, Sprintf("bad request: %v", err));
      return false;
    }
    return bound(req->NodeKey);
  };
  // The prefix is cut by length, not compared, so callers must pass a path under it:
  // "/machine/qka/sync/offer" leaves "sync/offer".
  const std::string_view op = std::string_view(path).substr(std::string_view("/machine/qka/").size());
  if (op == "bootstrap") {
    corvcfg::QKABootstrapRequest req;
    if (parse(&req)) QKAReplyJSON(*w, state_.qka().Bootstrap());
  } else if (op == "sync/offer") {
    corvcfg::QKASyncOfferRequest req;
    if (parse(&req)) QKAReplyJSON(*w, state_.qka().SyncOffer(req));
  } else if (op == "sync/send") {
    corvcfg::QKASyncSendRequest req;
    if (!parse(&req)) return;
    bool changed = false;
    Result<corvcfg::QKASyncSendResponse> r = state_.qka().SyncSend(req, &changed);
    QKAReplyJSON(*w, r);
    if (changed) Changed();
  } else if (op == "disable") {
    corvcfg::QKADisableRequest req;
    if (!parse(&req)) return;
    if (Error err = state_.qka().Disable(req.DisablementSecret)) return QKAReplyError(*w, 400, err.Message());
    QKAReplyJSON(*w, Result<corvcfg::QKADisableResponse>(corvcfg::QKADisableResponse{}));
    Changed();
  } else if (op == "init/begin") {
    corvcfg::QKAInitBeginRequest req;
    if (!parse(&req)) return;
    Result<std::vector<NodeRecord>> nodes = state_.store().ListNodes();
    if (!nodes.ok()) return QKAReplyError(*w, 500, "store failure");
    QKAReplyJSON(*w, state_.qka().InitBegin(req.GenesisAUM, *nodes));
  } else if (op == "init/finish") {
    corvcfg::QKAInitFinishRequest req;
    if (!parse(&req)) return;
    Result<std::vector<uint8_t>> genesis = state_.qka().PendingGenesis();
    if (!genesis.ok()) return QKAReplyError(*w, 400, genesis.error().Message());
    // Enable broadcasts the new state itself, so this branch has no call to Changed.
    if (Error err = Enable(*genesis, QKASigMap(req.Signatures))) return QKAReplyError(*w, 400, err.Message());
    QKAReplyJSON(*w, Result<corvcfg::QKAInitFinishResponse>(corvcfg::QKAInitFinishResponse{}));
  } else if (op == "sign") {
    corvcfg::QKASubmitSignatureRequest req;
    if (!parse(&req)) return;
    if (Error err = SubmitSignature(req.Signature)) return QKAReplyError(*w, 400, err.Message());
    QKAReplyJSON(*w, Result<corvcfg::QKASubmitSignatureResponse>(corvcfg::QKASubmitSignatureResponse{}));
  } else if (op == "affected-sigs") {
    corvcfg::QKASignaturesUsingKeyRequest req;
    if (!parse(&req)) return;
    Result<std::vector<NodeRecord>> nodes = state_.store().ListNodes();
    if (!nodes.ok()) return QKAReplyError(*w, 500, "store failure");
    Result<std::vector<std::vector<uint8_t>>> sigs = state_.qka().AffectedSigs(req.KeyID, *nodes);
    if (!sigs.ok()) return QKAReplyError(*w, 400, sigs.error().Message());
    corvcfg::QKASignaturesUsingKeyResponse r;
    r.Signatures = std::vector<wire::Bytes>(sigs->begin(), sigs->end());
    QKAReplyJSON(*w, Result<corvcfg::QKASignaturesUsingKeyResponse>(std::move(r)));
  } else {
    QKAReplyError(*w, 404, "not found");
  }
}

}  // namespace halvern::devcontrol
