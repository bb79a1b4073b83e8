// The network lock's Noise routes, admin calls and map fields of Server.
#include <algorithm>

#include "base/sprintf.h"
#include "devnet/control/qka_server.h"
#include "devnet/control/server.h"
#include "types/wire/codec.h"
#include "types/wire/record.h"

namespace halvern::devcontrol {
namespace {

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

template <typename T>
void QKAReplyJSON(http2serve::ResponseWriter& w, const Result<T>& v) {
  if (!v.ok()) return QKAReplyError(w, 400, v.error().Message());
  Result<std::string> json = wire::Marshal(*v);
  if (!json.ok()) return QKAReplyError(w, 500, "encoding the answer failed");
  QKAReply(w, 200, "application/json", *json + "\n");
}

std::map<corvcfg::NodeID, std::vector<uint8_t>> QKASigMap(const wire::Map<corvcfg::NodeID, wire::Bytes>& m) {
  std::map<corvcfg::NodeID, std::vector<uint8_t>> out;
  if (m) {
    for (const auto& [id, sig] : *m) out[id] = sig;
  }
  return out;
}

}  // namespace

QKAServer& Server::qka() {
  std::call_once(qka_once_, [this] { qka_ = std::make_shared<QKAServer>(store_, logf_); });
  return *qka_;
}

std::optional<corvcfg::QKAInfo> Server::QKAInfoForMap() { return qka().Info(); }

Error Server::QKACheckRegistration(const key::NodePublic& node_key, const std::vector<uint8_t>& sig) {
  if (Error err = qka().CheckSignature(node_key, sig)) return Errorf("network lock refused the node-key signature: %v", err);
  return Error();
}

void Server::QKAChanged() {
  const std::optional<corvcfg::QKAInfo> info = qka().Info();
  if (!info) return;
  Broadcast([](const Poll&) { return std::optional<std::string>("qka"); },
            [&](const Poll&) {
              corvcfg::MapResponse r;
              r.QKAInfo = info;
              return r;
            });
}

Error Server::EnableQKA(const std::vector<uint8_t>& genesis,
                        const std::map<corvcfg::NodeID, std::vector<uint8_t>>& sigs) {
  HV_ASSIGN_OR_RETURN(std::vector<NodeRecord> nodes, store_.ListNodes());
  HV_ASSIGN_OR_RETURN(auto checked, qka().CheckGenesisSignatures(genesis, sigs, nodes));
  for (const auto& entry : checked) {
    const std::vector<uint8_t>& sig = entry.second;
    HV_RETURN_IF_ERROR(WriteNode(entry.first, [&](NodeRecord& n) { n.KeySignature = sig; }).error());
  }
  HV_RETURN_IF_ERROR(qka().Enable(genesis));
  // The lock first: a node that hears of its signature before the lock
  // would filter its peers against the old (absent) lock anyway.
  QKAChanged();
  for (const auto& [id, sig] : checked) NodeChanged(id, true);
  return Error();
}

Result<std::string> Server::QKAHead() { return qka().Head(); }

Error Server::SubmitQKASignature(const std::vector<uint8_t>& sig) {
  HV_ASSIGN_OR_RETURN(key::NodePublic nk, qka().CheckSubmittedSignature(sig));
  HV_ASSIGN_OR_RETURN(NodeRecord n, store_.NodeByNodeKey(nk));
  HV_RETURN_IF_ERROR(WriteNode(n.ID, [&](NodeRecord& r) { r.KeySignature = sig; }).error());
  NodeChanged(n.ID, true);
  return Error();
}

void Server::HandleQKA(const key::MachinePublic& peer, const std::string& path, const std::string& body,
                       std::shared_ptr<http2serve::ResponseWriter> w) {
  // Every request names the node that sends it; it must be this machine's.
  auto bound = [&](const key::NodePublic& nk) -> bool {
    int status = 0;
    Result<NodeRecord> n = BoundNode(peer, nk, &status);
    if (!n.ok()) QKAReplyError(*w, status, n.error().Message());
    return n.ok();
  };
  auto parse = [&](auto* req) -> bool {
    if (Error err = wire::Unmarshal(body, req)) {
      QKAReplyError(*w, 400, Sprintf("bad request: %v", err));
      return false;
    }
    return bound(req->NodeKey);
  };
  const std::string_view op = std::string_view(path).substr(std::string_view("/machine/qka/").size());
  if (op == "bootstrap") {
    corvcfg::QKABootstrapRequest req;
    if (parse(&req)) QKAReplyJSON(*w, qka().Bootstrap());
  } else if (op == "sync/offer") {
    corvcfg::QKASyncOfferRequest req;
    if (parse(&req)) QKAReplyJSON(*w, qka().SyncOffer(req));
  } else if (op == "sync/send") {
    corvcfg::QKASyncSendRequest req;
    if (!parse(&req)) return;
    bool changed = false;
    Result<corvcfg::QKASyncSendResponse> r = qka().SyncSend(req, &changed);
    QKAReplyJSON(*w, r);
    if (changed) QKAChanged();
  } else if (op == "disable") {
    corvcfg::QKADisableRequest req;
    if (!parse(&req)) return;
    if (Error err = qka().Disable(req.DisablementSecret)) return QKAReplyError(*w, 400, err.Message());
    QKAReplyJSON(*w, Result<corvcfg::QKADisableResponse>(corvcfg::QKADisableResponse{}));
    QKAChanged();
  } else if (op == "init/begin") {
    corvcfg::QKAInitBeginRequest req;
    if (!parse(&req)) return;
    Result<std::vector<NodeRecord>> nodes = store_.ListNodes();
    if (!nodes.ok()) return QKAReplyError(*w, 500, "store failure");
    QKAReplyJSON(*w, qka().InitBegin(req.GenesisAUM, *nodes));
  } else if (op == "init/finish") {
    corvcfg::QKAInitFinishRequest req;
    if (!parse(&req)) return;
    Result<std::vector<uint8_t>> genesis = qka().PendingGenesis();
    if (!genesis.ok()) return QKAReplyError(*w, 400, genesis.error().Message());
    if (Error err = EnableQKA(*genesis, QKASigMap(req.Signatures))) return QKAReplyError(*w, 400, err.Message());
    QKAReplyJSON(*w, Result<corvcfg::QKAInitFinishResponse>(corvcfg::QKAInitFinishResponse{}));
  } else if (op == "sign") {
    corvcfg::QKASubmitSignatureRequest req;
    if (!parse(&req)) return;
    if (Error err = SubmitQKASignature(req.Signature)) return QKAReplyError(*w, 400, err.Message());
    QKAReplyJSON(*w, Result<corvcfg::QKASubmitSignatureResponse>(corvcfg::QKASubmitSignatureResponse{}));
  } else if (op == "affected-sigs") {
    corvcfg::QKASignaturesUsingKeyRequest req;
    if (!parse(&req)) return;
    Result<std::vector<NodeRecord>> nodes = store_.ListNodes();
    if (!nodes.ok()) return QKAReplyError(*w, 500, "store failure");
    Result<std::vector<std::vector<uint8_t>>> sigs = qka().AffectedSigs(req.KeyID, *nodes);
    if (!sigs.ok()) return QKAReplyError(*w, 400, sigs.error().Message());
    corvcfg::QKASignaturesUsingKeyResponse r;
    r.Signatures = std::vector<wire::Bytes>(sigs->begin(), sigs->end());
    QKAReplyJSON(*w, Result<corvcfg::QKASignaturesUsingKeyResponse>(std::move(r)));
  } else {
    QKAReplyError(*w, 404, "not found");
  }
}

// ---- admin ----

namespace {

struct AdminQKAEnableRequest {
  wire::Bytes GenesisAUM;
  wire::Map<corvcfg::NodeID, wire::Bytes> Signatures;
};
constexpr auto kAdminQKAEnableRequestFields =
    wire::Fields(HV_WIRE_FIELD_AS(AdminQKAEnableRequest, GenesisAUM, "genesisAUM"),
                 HV_WIRE_FIELD_AS(AdminQKAEnableRequest, Signatures, "signatures"));
HV_WIRE_DEFINE(AdminQKAEnableRequest, kAdminQKAEnableRequestFields)

struct AdminQKASignRequest {
  wire::Bytes Signature;
};
constexpr auto kAdminQKASignRequestFields = wire::Fields(HV_WIRE_FIELD_AS(AdminQKASignRequest, Signature, "signature"));
HV_WIRE_DEFINE(AdminQKASignRequest, kAdminQKASignRequestFields)

struct AdminQKAHeadResponse {
  std::string Head;
};
constexpr auto kAdminQKAHeadResponseFields = wire::Fields(HV_WIRE_FIELD_AS(AdminQKAHeadResponse, Head, "head"));
HV_WIRE_DEFINE(AdminQKAHeadResponse, kAdminQKAHeadResponseFields)

std::pair<int, std::string> AdminQKAError(int status, std::string_view msg) {
  wire::Writer w;
  w.BeginObject();
  w.Key("error");
  w.String(msg);
  w.EndObject();
  return {status, w.Take()};
}

}  // namespace

std::pair<int, std::string> HandleAdminQKA(Server& server, const std::string& method,
                                           const std::vector<std::string_view>& parts, const std::string& body) {
  const std::string_view op = parts.size() == 3 ? parts[2] : std::string_view();
  if (op == "enable" && method == "POST") {
    AdminQKAEnableRequest req;
    if (Error e = wire::Unmarshal(body, &req)) return AdminQKAError(400, e.Message());
    if (Error e = server.EnableQKA(req.GenesisAUM, QKASigMap(req.Signatures))) return AdminQKAError(400, e.Message());
    return {200, "{}"};
  }
  if (op == "sign" && method == "POST") {
    AdminQKASignRequest req;
    if (Error e = wire::Unmarshal(body, &req)) return AdminQKAError(400, e.Message());
    if (Error e = server.SubmitQKASignature(req.Signature)) return AdminQKAError(400, e.Message());
    return {200, "{}"};
  }
  if (op == "head" && method == "GET") {
    Result<std::string> h = server.QKAHead();
    if (!h.ok()) return AdminQKAError(404, h.error().Message());
    return {200, wire::Marshal(AdminQKAHeadResponse{.Head = *h}).value_or("{}")};
  }
  return AdminQKAError(404, "not found");
}

}  // namespace halvern::devcontrol
