#include "app/bridge/halvern/network_ops.h"

#include <cmath>

#include "app/bridge/halvern/halvern.h"

namespace velmora::bridge {

using channel::Map;
using channel::Value;
using halvern::Result;

namespace {

constexpr int64_t kDefaultPingMs = 5000;
constexpr int64_t kMeshMsgTimeoutMs = 5000;
constexpr std::string_view kEmptyToken = R"({"ok":false,"error":"empty token"})";

int64_t WholeMillis(Timeout t) { return static_cast<int64_t>(std::trunc(t.count() * 1000.0)); }

}  // namespace

bool isIntegerNumeral(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<PeerInfo> findOwnedCurrentNode(const std::vector<PeerInfo>& devices, std::string_view ipv4,
                                             std::string_view nodeId) {
  if (!ipv4.empty()) {
    for (const PeerInfo& d : devices) {
      if (!d.isShared && d.ipv4 == ipv4) return d;
    }
  }
  if (nodeId.empty() || !isIntegerNumeral(nodeId)) return std::nullopt;
  for (const PeerInfo& d : devices) {
    if (!d.isShared && (d.corvheadNodeId == nodeId || d.id == nodeId)) return d;
  }
  return std::nullopt;
}

void Halvern::setAdvertiseRoutes(std::string routes, QObject* ctx, Done<MaybeText> done) {
  Outcome("setAdvertiseRoutes", Map{{"routes", std::move(routes)}}, ctx, std::move(done));
}

void Halvern::setAcceptRoutes(bool enable, QObject* ctx, Done<MaybeText> done) {
  Outcome("setAcceptRoutes", Map{{"enable", enable}}, ctx, std::move(done));
}

void Halvern::setAdvertiseExitNode(bool enable, QObject* ctx, Done<std::optional<BridgeError>> done) {
  Run<std::optional<BridgeError>>("setAdvertiseExitNode", Map{{"enable", enable}}, ctx, std::move(done),
                                  &CodedOutcomeReply);
}

void Halvern::setExitNode(std::string nodeID, QObject* ctx, Done<std::optional<BridgeError>> done) {
  Run<std::optional<BridgeError>>("setExitNode", Map{{"nodeID", std::move(nodeID)}}, ctx, std::move(done),
                                  &CodedOutcomeReply);
}

// A host without the method has no preferences to clear: that is success.
void Halvern::clearRoutePrefs(QObject* ctx, Done<MaybeText> done) {
  Run<MaybeText>("clearRoutePrefs", {}, ctx, std::move(done),
                 [](const MethodResult& r, std::string_view m) -> Result<MaybeText> {
                   if (r.kind == MethodResult::Kind::kNotImplemented) return MaybeText();
                   HV_ASSIGN_OR_RETURN(std::string text, ReplyText(r, m, ""));
                   if (text.empty()) return MaybeText();
                   return OutcomeReply(r, m);
                 });
}

void Halvern::startProxy(std::string mode, std::string listenAddr, QObject* ctx, Done<ProxyStatus> done) {
  Document<ProxyStatus>("startProxy", Map{{"mode", std::move(mode)}, {"listenAddr", std::move(listenAddr)}}, ctx,
                        std::move(done), &ProxyStatus::fromJson);
}

void Halvern::stopProxy(QObject* ctx, Done<ProxyStatus> done) {
  Document<ProxyStatus>("stopProxy", {}, ctx, std::move(done), &ProxyStatus::fromJson);
}

void Halvern::proxyStatus(QObject* ctx, Done<ProxyStatus> done) {
  Document<ProxyStatus>("proxyStatus", {}, ctx, std::move(done), &ProxyStatus::fromJson);
}

void Halvern::setSystemProxy(bool enable, std::string proxyUrl, QObject* ctx, Done<ProxySystemProxyResult> done) {
  Document<ProxySystemProxyResult>("setSystemProxy", Map{{"enable", enable}, {"proxyUrl", std::move(proxyUrl)}}, ctx,
                                   std::move(done), &ProxySystemProxyResult::fromJson);
}

void Halvern::openPortForward(std::string host, int64_t port, std::optional<int64_t> localPort, QObject* ctx,
                              Done<PortForward> done) {
  Document<PortForward>(
      "openPortForward",
      Map{{"host", std::move(host)}, {"port", port}, {"localPort", localPort ? Value(*localPort) : Value()}}, ctx,
      std::move(done), &PortForward::fromJson);
}

void Halvern::closePortForward(std::string token, QObject* ctx, DoneError done) {
  if (token.empty()) {
    Later(ctx, [done = std::move(done)] { done({}); });
    return;
  }
  NoResultCall("closePortForward", Map{{"token", std::move(token)}}, ctx, std::move(done));
}

void Halvern::openIngressForward(int64_t qvnetPort, int64_t localPort, QObject* ctx, Done<std::string> done) {
  Run<std::string>("openIngressForward", Map{{"qvnetPort", qvnetPort}, {"localPort", localPort}}, ctx, std::move(done),
                   &RawReply);
}

void Halvern::closeIngressForward(std::string token, QObject* ctx, Done<std::string> done) {
  if (token.empty()) {
    Later(ctx, [done = std::move(done)] { done(std::string(kEmptyToken)); });
    return;
  }
  Run<std::string>("closeIngressForward", Map{{"token", std::move(token)}}, ctx, std::move(done), &RawReply);
}

void Halvern::activeForwards(QObject* ctx, Done<ActiveForwardsSnapshot> done) {
  Document<ActiveForwardsSnapshot>("activeForwards", {}, ctx, std::move(done), &ActiveForwardsSnapshot::fromJson);
}

void Halvern::ping(std::string target, std::optional<Timeout> timeout, QObject* ctx, Done<PingResult> done) {
  int64_t ms = timeout ? WholeMillis(*timeout) : kDefaultPingMs;
  Document<PingResult>("ping", Map{{"target", std::move(target)}, {"timeoutMs", ms}}, ctx, std::move(done),
                       &PingResult::fromJson);
}

void Halvern::wakePeer(std::string mac, QObject* ctx, Done<WakePeerResult> done) {
  Document<WakePeerResult>("wakePeer", Map{{"mac", std::move(mac)}}, ctx, std::move(done), &WakePeerResult::fromJson);
}

void Halvern::meshMsgSend(std::string host, std::string jsonPayload, QObject* ctx, Done<MeshMsgResult> done) {
  Document<MeshMsgResult>(
      "meshMsgSend",
      Map{{"host", std::move(host)}, {"jsonPayload", std::move(jsonPayload)}, {"timeoutMs", kMeshMsgTimeoutMs}}, ctx,
      std::move(done), &MeshMsgResult::fromJson);
}

void Halvern::meshMsgDrain(QObject* ctx, Done<std::vector<MeshMsgDrainItem>> done) {
  Run<std::vector<MeshMsgDrainItem>>("meshMsgDrain", {}, ctx, std::move(done),
                                     [](const MethodResult& r, std::string_view m) {
                                       return ListReply<MeshMsgDrainItem>(r, m, &MeshMsgDrainItem::fromMap);
                                     });
}

void Halvern::corvdropSend(std::string peerID, std::string filePath, std::string fileName, QObject* ctx,
                           Done<MaybeText> done) {
  Outcome("corvdropSend",
          Map{{"peerID", std::move(peerID)}, {"filePath", std::move(filePath)}, {"fileName", std::move(fileName)}}, ctx,
          std::move(done));
}

void Halvern::corvdropIncoming(QObject* ctx, Done<std::vector<CorvdropIncoming>> done) {
  Run<std::vector<CorvdropIncoming>>("corvdropIncoming", {}, ctx, std::move(done),
                                     [](const MethodResult& r, std::string_view m) {
                                       return ListReply<CorvdropIncoming>(r, m, &CorvdropIncoming::fromMap);
                                     });
}

void Halvern::corvdropAccept(std::string name, std::string savePath, QObject* ctx, Done<MaybeText> done) {
  Outcome("corvdropAccept", Map{{"name", std::move(name)}, {"savePath", std::move(savePath)}}, ctx, std::move(done));
}

void Halvern::corvdropDelete(std::string name, QObject* ctx, Done<MaybeText> done) {
  Outcome("corvdropDelete", Map{{"name", std::move(name)}}, ctx, std::move(done));
}

void Halvern::macosAccessibilityStatus(QObject* ctx, Done<MacAccessibilityStatus> done) {
  Document<MacAccessibilityStatus>("macosAccessibilityStatus", {}, ctx, std::move(done),
                                   &MacAccessibilityStatus::fromJson);
}

}  // namespace velmora::bridge
