#include "halvern/bridge/capi/halvern.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/halvern_c_internal.h"
#include "halvern/bridge/mesh_server_factory.h"
#include "halvern/bridge/protect.h"
#include "halvern/bridge/tun.h"
#include "net/netio/open_file_limit.h"
#include "platform/tun/tun.h"

namespace {

// Holds the host's packet flow; released when the last holder lets go.
class CPacketFlow {
 public:
  explicit CPacketFlow(const HalvernPacketFlow& f) : f_(f) {}
  ~CPacketFlow() {
    if (f_.release != nullptr) f_.release(f_.ctx);
  }
  CPacketFlow(const CPacketFlow&) = delete;
  CPacketFlow& operator=(const CPacketFlow&) = delete;

 private:
  HalvernPacketFlow f_;
};

}  // namespace

struct HalvernBridge {
  std::shared_ptr<halvern::bridge::Bridge> b;
  std::mutex flow_mu;
  std::shared_ptr<CPacketFlow> flow;  // guarded by flow_mu
};

std::shared_ptr<halvern::bridge::Bridge> halvern::bridge::capi::BridgeOf(HalvernBridge* b) {
  return b != nullptr ? b->b : nullptr;
}

extern "C" {
const int32_t HalvernTUNFdNative = halvern::bridge::kTUNFdNative;
const int32_t HalvernTUNFdPacketFlow = halvern::bridge::kTUNFdPacketFlow;
}

namespace {

using halvern::bridge::capi::Done;
using halvern::bridge::capi::Dup;
using halvern::bridge::capi::Fail;
using halvern::bridge::capi::kNoBridge;
using halvern::bridge::capi::Str;

// Holds the host's listener; the release function runs when the last
// holder lets go.
class CListener final : public halvern::bridge::StatusListener {
 public:
  explicit CListener(const HalvernStatusListener& l) : l_(l) {}
  ~CListener() override {
    if (l_.release != nullptr) l_.release(l_.ctx);
  }
  void OnStatus(const std::string& doc) override {
    if (l_.on_status != nullptr) l_.on_status(l_.ctx, doc.c_str());
  }

 private:
  HalvernStatusListener l_;
};

// Holds the host's protector; released when the last dial using it ends.
class CProtector final : public halvern::bridge::SocketProtector {
 public:
  explicit CProtector(const HalvernSocketProtector& p) : p_(p) {}
  ~CProtector() override {
    if (p_.release != nullptr) p_.release(p_.ctx);
  }
  halvern::Error Protect(int32_t fd) override {
    if (p_.protect == nullptr) return {};
    char* err = nullptr;
    if (p_.protect(p_.ctx, fd, &err)) {
      std::free(err);
      return {};
    }
    std::string msg = err != nullptr ? err : "protect failed";
    std::free(err);
    return halvern::Error::New(msg);
  }

 private:
  HalvernSocketProtector p_;
};


}  // namespace

extern "C" {

void HalvernFree(void* p) { std::free(p); }

HalvernBridge* HalvernNewBridge(const char* stateDir) {
  HALVERN_GUARD(nullptr)
  // The bridge's servers size their caps from the open-file limit, so the
  // process that hosts it raises the limit first.
  halvern::netio::RaiseOpenFileLimit();
  halvern::bridge::BridgeOptions o;
  o.new_server = halvern::bridge::DefaultMeshServerFactory();
  auto* h = new HalvernBridge;
  h->b = std::make_shared<halvern::bridge::Bridge>(Str(stateDir), std::move(o));
  // Bridges live for the process; the registry keeps them reachable.
  static std::mutex mu;
  static auto* all = new std::vector<HalvernBridge*>;
  std::lock_guard<std::mutex> l(mu);
  all->push_back(h);
  return h;
  HALVERN_END(nullptr)
}

void HalvernBridgeSetListener(HalvernBridge* b, const HalvernStatusListener* l) {
  HALVERN_GUARD()
  if (b == nullptr) return;
  b->b->SetListener(l != nullptr ? std::make_shared<CListener>(*l) : nullptr);
  HALVERN_END()
}

void HalvernBridgeSetPacketFlow(HalvernBridge* b, const HalvernPacketFlow* flow) {
  HALVERN_GUARD()
  if (b == nullptr) return;
  std::shared_ptr<CPacketFlow> next = flow != nullptr ? std::make_shared<CPacketFlow>(*flow) : nullptr;
  const bool set = next != nullptr;
  {
    std::lock_guard<std::mutex> l(b->flow_mu);
    b->flow.swap(next);
    b->b->SetPacketFlow(set);
  }
  // `next` now holds the replaced flow: released here, outside the lock.
  HALVERN_END()
}

void HalvernBridgeSetExtraRootCAs(HalvernBridge* b, const char* pem) {
  HALVERN_GUARD()
  if (b != nullptr) b->b->SetExtraRootCAs(Str(pem));
  HALVERN_END()
}

char* HalvernBridgeVersion(HalvernBridge*) {
  HALVERN_GUARD(nullptr)
  return Dup(halvern::bridge::Bridge::Version());
  HALVERN_END(nullptr)
}

bool HalvernBridgeUpWithTUN(HalvernBridge* b, const char* control, const char* authKey, const char* hostname,
                            int32_t tunFD, int32_t mtu, char** err) {
  HALVERN_GUARD(Fail(err, "internal error"))
  if (b == nullptr) {
    halvern::bridge::HandedTun refused(tunFD);
    return Fail(err, "no bridge");
  }
  return Done(b->b->UpWithTUN(Str(control), Str(authKey), Str(hostname), tunFD, mtu), err);
  HALVERN_END(Fail(err, "internal error"))
}

bool HalvernBridgeUp(HalvernBridge* b, const char* control, const char* authKey, const char* hostname, char** err) {
  return HalvernBridgeUpWithTUN(b, control, authKey, hostname, -1, 0, err);
}

bool HalvernBridgeDown(HalvernBridge* b, char** err) {
  HALVERN_GUARD(Fail(err, "internal error"))
  if (b == nullptr) return Fail(err, "no bridge");
  return Done(b->b->Down(), err);
  HALVERN_END(Fail(err, "internal error"))
}

char* HalvernBridgeStatus(HalvernBridge* b) {
  HALVERN_GUARD(nullptr)
  return b != nullptr ? Dup(b->b->Status()) : Dup("{}");
  HALVERN_END(nullptr)
}

char* HalvernBridgeTunName(HalvernBridge* b) {
  HALVERN_GUARD(nullptr)
  return b != nullptr ? Dup(b->b->TunName()) : Dup("");
  HALVERN_END(nullptr)
}

char* HalvernBridgeLogs(HalvernBridge* b, int64_t after) {
  HALVERN_GUARD(nullptr)
  return b != nullptr ? Dup(b->b->Logs(after)) : Dup("[]");
  HALVERN_END(nullptr)
}

void HalvernBridgeOnDeskCapturerLog(HalvernBridge* b, const char* key, const char* line) {
  HALVERN_GUARD()
  if (b != nullptr) b->b->OnDeskCapturerLog(Str(key), Str(line));
  HALVERN_END()
}

#define HALVERN_TEXT_OP(Name, Call)                  \
  char* Name {                                        \
    HALVERN_GUARD(nullptr)                            \
    if (b == nullptr) return Dup(kNoBridge);          \
    return Dup(b->b->Call);                           \
    HALVERN_END(nullptr)                              \
  }

HALVERN_TEXT_OP(HalvernBridgePeers(HalvernBridge* b), Peers())
HALVERN_TEXT_OP(HalvernBridgeSelfStatus(HalvernBridge* b), SelfStatus())
HALVERN_TEXT_OP(HalvernBridgeCorvnetPrefixesJSON(HalvernBridge* b), CorvnetPrefixesJSON())
HALVERN_TEXT_OP(HalvernBridgeSetExitNode(HalvernBridge* b, const char* id), SetExitNode(Str(id)))
HALVERN_TEXT_OP(HalvernBridgeSetAdvertiseExitNode(HalvernBridge* b, bool on), SetAdvertiseExitNode(on))
HALVERN_TEXT_OP(HalvernBridgeSetAdvertiseRoutes(HalvernBridge* b, const char* routes), SetAdvertiseRoutes(Str(routes)))
HALVERN_TEXT_OP(HalvernBridgeSetAcceptRoutes(HalvernBridge* b, bool on), SetAcceptRoutes(on))
HALVERN_TEXT_OP(HalvernBridgeClearRoutePrefs(HalvernBridge* b), ClearRoutePrefs())
HALVERN_TEXT_OP(HalvernBridgePing(HalvernBridge* b, const char* peer, int32_t timeoutMs), Ping(Str(peer), timeoutMs))
HALVERN_TEXT_OP(HalvernBridgeLogout(HalvernBridge* b), Logout())
HALVERN_TEXT_OP(HalvernBridgeNetworkChanged(HalvernBridge* b), NetworkChanged())
HALVERN_TEXT_OP(HalvernBridgeRebindMagicsock(HalvernBridge* b), RebindMagicsock())
HALVERN_TEXT_OP(HalvernBridgeCorvdropTargets(HalvernBridge* b), CorvdropTargets())
HALVERN_TEXT_OP(HalvernBridgeCorvdropSend(HalvernBridge* b, const char* peer, const char* filePath,
                                          const char* fileName),
                CorvdropSend(Str(peer), Str(filePath), Str(fileName)))
HALVERN_TEXT_OP(HalvernBridgeCorvdropIncoming(HalvernBridge* b), CorvdropIncoming())
HALVERN_TEXT_OP(HalvernBridgeCorvdropAccept(HalvernBridge* b, const char* name, const char* savePath),
                CorvdropAccept(Str(name), Str(savePath)))
HALVERN_TEXT_OP(HalvernBridgeCorvdropDelete(HalvernBridge* b, const char* name), CorvdropDelete(Str(name)))
HALVERN_TEXT_OP(HalvernBridgeSetSystemProxy(HalvernBridge* b, bool enable, const char* proxyURL),
                SetSystemProxy(enable, Str(proxyURL)))
HALVERN_TEXT_OP(HalvernBridgeNativeHTTP(HalvernBridge* b, const char* method, const char* url,
                                        const char* headersJSON, const char* body),
                NativeHTTP(Str(method), Str(url), Str(headersJSON), Str(body)))

HALVERN_TEXT_OP(HalvernBridgeOpenPortForward(HalvernBridge* b, const char* host, int32_t port,
                                             int32_t requestedLocalPort),
                OpenPortForward(Str(host), port, requestedLocalPort))
HALVERN_TEXT_OP(HalvernBridgeClosePortForward(HalvernBridge* b, const char* token), ClosePortForward(Str(token)))
HALVERN_TEXT_OP(HalvernBridgeActiveForwardsJSON(HalvernBridge* b), ActiveForwardsJSON())
HALVERN_TEXT_OP(HalvernBridgeOpenIngressForward(HalvernBridge* b, int32_t meshPort, int32_t localPort),
                OpenIngressForward(meshPort, localPort))
HALVERN_TEXT_OP(HalvernBridgeCloseIngressForward(HalvernBridge* b, const char* token), CloseIngressForward(Str(token)))
HALVERN_TEXT_OP(HalvernBridgeOpenIngressUDPForward(HalvernBridge* b, int32_t meshPort, int32_t localPort),
                OpenIngressUDPForward(meshPort, localPort))
HALVERN_TEXT_OP(HalvernBridgeCloseIngressUDPForward(HalvernBridge* b, const char* token),
                CloseIngressUDPForward(Str(token)))
HALVERN_TEXT_OP(HalvernBridgeStartProxy(HalvernBridge* b, const char* mode, const char* listenAddr),
                StartProxy(Str(mode), Str(listenAddr)))
HALVERN_TEXT_OP(HalvernBridgeStopProxy(HalvernBridge* b), StopProxy())
HALVERN_TEXT_OP(HalvernBridgeProxyStatus(HalvernBridge* b), ProxyStatus())
HALVERN_TEXT_OP(HalvernBridgeEnableMeshExec(HalvernBridge* b, bool enable), EnableMeshExec(enable))
HALVERN_TEXT_OP(HalvernBridgeMeshExecStatus(HalvernBridge* b), MeshExecStatus())
HALVERN_TEXT_OP(HalvernBridgeMeshExecOpen(HalvernBridge* b, const char* host, int32_t cols, int32_t rows,
                                          int32_t timeoutMs, const char* displayName),
                MeshExecOpen(Str(host), cols, rows, timeoutMs, Str(displayName)))
HALVERN_TEXT_OP(HalvernBridgeMeshExecOpenV2(HalvernBridge* b, const char* optionsJSON), MeshExecOpenV2(Str(optionsJSON)))
HALVERN_TEXT_OP(HalvernBridgeMeshExecWrite(HalvernBridge* b, int32_t sessionID, const char* dataBase64),
                MeshExecWrite(sessionID, Str(dataBase64)))
HALVERN_TEXT_OP(HalvernBridgeMeshExecResize(HalvernBridge* b, int32_t sessionID, int32_t cols, int32_t rows),
                MeshExecResize(sessionID, cols, rows))
HALVERN_TEXT_OP(HalvernBridgeMeshExecRead(HalvernBridge* b, int32_t sessionID), MeshExecRead(sessionID))
HALVERN_TEXT_OP(HalvernBridgeMeshExecClose(HalvernBridge* b, int32_t sessionID), MeshExecClose(sessionID))
HALVERN_TEXT_OP(HalvernBridgeMeshExecTerminate(HalvernBridge* b, const char* optionsJSON),
                MeshExecTerminate(Str(optionsJSON)))
HALVERN_TEXT_OP(HalvernBridgeEnableMeshMsg(HalvernBridge* b, bool enable), EnableMeshMsg(enable))
HALVERN_TEXT_OP(HalvernBridgeMeshMsgStatus(HalvernBridge* b), MeshMsgStatus())
HALVERN_TEXT_OP(HalvernBridgeMeshMsgSend(HalvernBridge* b, const char* host, const char* jsonPayload, int32_t timeoutMs),
                MeshMsgSend(Str(host), Str(jsonPayload), timeoutMs))
HALVERN_TEXT_OP(HalvernBridgeMeshMsgDrain(HalvernBridge* b), MeshMsgDrain())
HALVERN_TEXT_OP(HalvernBridgeEnableMeshFS(HalvernBridge* b, bool enable, bool writable, const char* rootDir),
                EnableMeshFS(enable, writable, Str(rootDir)))
HALVERN_TEXT_OP(HalvernBridgeMeshFSStatus(HalvernBridge* b), MeshFSStatus())
HALVERN_TEXT_OP(HalvernBridgeSetMeshFSWritable(HalvernBridge* b, bool writable), SetMeshFSWritable(writable))
HALVERN_TEXT_OP(HalvernBridgeSftpList(HalvernBridge* b, const char* host, const char* remotePath, int32_t port,
                                      int32_t timeoutMs),
                SftpList(Str(host), Str(remotePath), port, timeoutMs))
HALVERN_TEXT_OP(HalvernBridgeSftpStat(HalvernBridge* b, const char* host, const char* remotePath, int32_t port,
                                      int32_t timeoutMs),
                SftpStat(Str(host), Str(remotePath), port, timeoutMs))
HALVERN_TEXT_OP(HalvernBridgeSftpMkdir(HalvernBridge* b, const char* host, const char* remotePath, int32_t port,
                                       int32_t timeoutMs),
                SftpMkdir(Str(host), Str(remotePath), port, timeoutMs))
HALVERN_TEXT_OP(HalvernBridgeSftpDelete(HalvernBridge* b, const char* host, const char* remotePath, bool recursive,
                                        int32_t port, int32_t timeoutMs),
                SftpDelete(Str(host), Str(remotePath), recursive, port, timeoutMs))
HALVERN_TEXT_OP(HalvernBridgeSftpRename(HalvernBridge* b, const char* host, const char* oldPath, const char* newPath,
                                        int32_t port, int32_t timeoutMs),
                SftpRename(Str(host), Str(oldPath), Str(newPath), port, timeoutMs))
HALVERN_TEXT_OP(HalvernBridgeSftpDownload(HalvernBridge* b, const char* host, const char* remotePath,
                                          const char* localPath, const char* transferID, int32_t port,
                                          int32_t timeoutMs),
                SftpDownload(Str(host), Str(remotePath), Str(localPath), Str(transferID), port, timeoutMs))
HALVERN_TEXT_OP(HalvernBridgeSftpUpload(HalvernBridge* b, const char* host, const char* localPath,
                                        const char* remotePath, const char* transferID, int32_t port,
                                        int32_t timeoutMs),
                SftpUpload(Str(host), Str(localPath), Str(remotePath), Str(transferID), port, timeoutMs))
HALVERN_TEXT_OP(HalvernBridgeSftpCancel(HalvernBridge* b, const char* transferID), SftpCancel(Str(transferID)))
HALVERN_TEXT_OP(HalvernBridgeSetLoopbackExposure(HalvernBridge* b, const char* portsJSON),
                SetLoopbackExposure(Str(portsJSON)))

void HalvernBridgeSetSystemDNS(HalvernBridge* b, const char* servers) {
  HALVERN_GUARD()
  if (b != nullptr) b->b->SetSystemDNS(Str(servers));
  HALVERN_END()
}

void HalvernBridgeCloseAllMeshSessions(HalvernBridge* b) {
  HALVERN_GUARD()
  if (b != nullptr) b->b->CloseAllMeshSessions();
  HALVERN_END()
}

void HalvernSetAndroidProtector(const HalvernSocketProtector* protector) {
  HALVERN_GUARD()
  halvern::bridge::SetAndroidProtector(protector != nullptr ? std::make_shared<CProtector>(*protector) : nullptr);
  HALVERN_END()
}

char* HalvernPersistedExitNodeID(const char* stateDir, const char* hostname) {
  HALVERN_GUARD(nullptr)
  return Dup(halvern::bridge::PersistedExitNodeID(Str(stateDir), Str(hostname)));
  HALVERN_END(nullptr)
}

char* HalvernCachedIPsJSON(const char* stateDir, const char*) {
  HALVERN_GUARD(nullptr)
  return Dup(halvern::bridge::CachedIPsJSON(Str(stateDir)));
  HALVERN_END(nullptr)
}

bool HalvernOpenNativeTUN(int32_t mtu, int32_t* fd, char** err) {
  if (fd != nullptr) *fd = -1;
  HALVERN_GUARD(Fail(err, "internal error"))
  halvern::Result<int> r = halvern::tun::OpenNativeTUN(mtu);
  if (!r.ok()) return Fail(err, r.error().Message());
  if (fd != nullptr) *fd = *r;
  return Done({}, err);
  HALVERN_END(Fail(err, "internal error"))
}

void HalvernSetAndroidInterfaceLister(const HalvernInterfaceLister* lister) {
  if (lister != nullptr && lister->release != nullptr) lister->release(lister->ctx);
}

void HalvernCleanupStaleNetworkState(void) {}

}  // extern "C"
