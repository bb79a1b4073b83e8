/* File: halvern/bridge/capi/halvern.h
 *
 * The C interface of libhalvern.so: the bridge object, its operations and
 * the free entry functions. Texts are UTF-8 and copied at the boundary;
 * every returned text is malloc'd and freed with HalvernFree. An operation
 * whose only result is an error returns true on success, or false with a
 * malloc'd message in *err (when err is not NULL). No C++ exception crosses
 * this interface. Every function may be called from any thread.
 */
#ifndef HALVERN_BRIDGE_CAPI_HALVERN_H_
#define HALVERN_BRIDGE_CAPI_HALVERN_H_

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HalvernBridge HalvernBridge;

/* Receives every status document (JSON text, valid only during the call),
 * from whichever bridge thread produced it, one at a time. `release` (may be
 * NULL) is called with ctx once the bridge lets go of the listener: when it
 * is replaced, or when the last document in flight to it was delivered. */
struct HalvernStatusListener {
  void* ctx;
  void (*on_status)(void* ctx, const char* doc);
  void (*release)(void* ctx);
};

/* The packet flow of the packet-flow TUN mode. Kept until replaced, then
 * `release` (may be NULL) is called with ctx. No TUN mode of this platform
 * calls the other members; texts they return are malloc'd. */
struct HalvernPacketFlow {
  void* ctx;
  bool (*close)(void* ctx, char** err);
  char* (*read_packets)(void* ctx, int32_t count, char** err);
  bool (*write_packets)(void* ctx, const char* packets, char** err);
  void (*release)(void* ctx);
};

/* Lists the system's interfaces for the engine; not used on this platform. */
struct HalvernInterfaceLister {
  void* ctx;
  char* (*list_interfaces)(void* ctx, char** err);
  void (*release)(void* ctx);
};

/* The special TUN descriptors of HalvernBridgeUpWithTUN; any other negative
 * value (the host passes -1) selects the userspace network stack. */
extern const int32_t HalvernTUNFdNative;     /* -2: the bridge creates a TUN device */
extern const int32_t HalvernTUNFdPacketFlow; /* -3: not available on this platform */

void HalvernFree(void* p);

/* A bridge over the state directory (may be empty: the user config
 * directory's "velmora/state"). Never destroyed. */
HalvernBridge* HalvernNewBridge(const char* stateDir);
/* Replaces the listener (NULL removes it), then emits the current status. */
void HalvernBridgeSetListener(HalvernBridge* b, const struct HalvernStatusListener* l);
/* Replaces the packet flow (NULL removes it); emits nothing. */
void HalvernBridgeSetPacketFlow(HalvernBridge* b, const struct HalvernPacketFlow* flow);
/* PEM certificates the engine trusts beside the system's, from the next start. */
void HalvernBridgeSetExtraRootCAs(HalvernBridge* b, const char* pem);
char* HalvernBridgeVersion(HalvernBridge* b);
/* A descriptor tunFD (>= 0) belongs to the bridge from this call on: it is
 * closed when the engine stops and on every failure of the call, so the
 * caller never closes it afterwards. */
bool HalvernBridgeUpWithTUN(HalvernBridge* b, const char* control, const char* authKey, const char* hostname,
                            int32_t tunFD, int32_t mtu, char** err);
bool HalvernBridgeUp(HalvernBridge* b, const char* control, const char* authKey, const char* hostname, char** err);
bool HalvernBridgeDown(HalvernBridge* b, char** err);
char* HalvernBridgeStatus(HalvernBridge* b);
char* HalvernBridgeTunName(HalvernBridge* b);
char* HalvernBridgeLogs(HalvernBridge* b, int64_t after);
void HalvernBridgeOnDeskCapturerLog(HalvernBridge* b, const char* key, const char* line);

/* Documents: the peers of this node's user, this node, its mesh ranges
 * ("[]" or "{}" when there is nothing to show). */
char* HalvernBridgePeers(HalvernBridge* b);
char* HalvernBridgeSelfStatus(HalvernBridge* b);
char* HalvernBridgeCorvnetPrefixesJSON(HalvernBridge* b);

/* Exit node and routes; each answers a JSON result {"ok":..,"error":..}
 * ("errorCode" when the engine refuses to use and offer an exit node at
 * once). An empty id clears the exit node; routes are comma-separated CIDRs. */
char* HalvernBridgeSetExitNode(HalvernBridge* b, const char* id);
char* HalvernBridgeSetAdvertiseExitNode(HalvernBridge* b, bool on);
char* HalvernBridgeSetAdvertiseRoutes(HalvernBridge* b, const char* routes);
char* HalvernBridgeSetAcceptRoutes(HalvernBridge* b, bool on);
char* HalvernBridgeClearRoutePrefs(HalvernBridge* b);

/* {"ok","latencyMs","via","error"}; peer is a mesh IP address, a timeout of
 * 0 or less means 5 s. */
char* HalvernBridgePing(HalvernBridge* b, const char* peer, int32_t timeoutMs);
char* HalvernBridgeLogout(HalvernBridge* b);
char* HalvernBridgeNetworkChanged(HalvernBridge* b);
char* HalvernBridgeRebindMagicsock(HalvernBridge* b);

/* Corvdrop. An empty fileName sends under the path's last element. */
char* HalvernBridgeCorvdropTargets(HalvernBridge* b);
char* HalvernBridgeCorvdropSend(HalvernBridge* b, const char* peer, const char* filePath, const char* fileName);
char* HalvernBridgeCorvdropIncoming(HalvernBridge* b);
char* HalvernBridgeCorvdropAccept(HalvernBridge* b, const char* name, const char* savePath);
char* HalvernBridgeCorvdropDelete(HalvernBridge* b, const char* name);

/* Points the desktop's proxy settings at proxyURL ("host:port") or switches
 * them off: {"ok","applied","available","error"}. */
char* HalvernBridgeSetSystemProxy(HalvernBridge* b, bool enable, const char* proxyURL);

/* Port forwards: a loopback port relayed to host:port on a peer
 * (requestedLocalPort 0: a fixed port chosen for the target).
 * {"ok","token","localPort","error"}; closing answers {"ok":true}. */
char* HalvernBridgeOpenPortForward(HalvernBridge* b, const char* host, int32_t port, int32_t requestedLocalPort);
char* HalvernBridgeClosePortForward(HalvernBridge* b, const char* token);
/* {"byTarget":{target:port},"withToken":[{"token","target","localPort"}]} */
char* HalvernBridgeActiveForwardsJSON(HalvernBridge* b);
/* Ingress forwards: a mesh port of this node relayed to 127.0.0.1:localPort. */
char* HalvernBridgeOpenIngressForward(HalvernBridge* b, int32_t meshPort, int32_t localPort);
char* HalvernBridgeCloseIngressForward(HalvernBridge* b, const char* token);
char* HalvernBridgeOpenIngressUDPForward(HalvernBridge* b, int32_t meshPort, int32_t localPort);
char* HalvernBridgeCloseIngressUDPForward(HalvernBridge* b, const char* token);
/* The local proxy: mode "socks5", "http" or "both" (empty), listenAddr a
 * loopback host:port (empty: 127.0.0.1:8015). {"ok","running","mode","addr","error"} */
char* HalvernBridgeStartProxy(HalvernBridge* b, const char* mode, const char* listenAddr);
char* HalvernBridgeStopProxy(HalvernBridge* b);
char* HalvernBridgeProxyStatus(HalvernBridge* b);
/* The remote shell server on mesh port 41641. {"ok","running","port","error"} */
char* HalvernBridgeEnableMeshExec(HalvernBridge* b, bool enable);
char* HalvernBridgeMeshExecStatus(HalvernBridge* b);
/* Terminals on other nodes. Opens answer {"ok","sessionID","protocol",
 * "resumable","resumed","reset","replayTruncated","startCursor","error"};
 * optionsJSON is {"host","cols","rows","timeoutMs","displayName",
 * "resumeToken","after","restore"}. Reads answer {"eof","status","cursor",
 * "error","data"} (data in standard base64); write, resize, close and
 * terminate {"ok","error"}. Read and Close never wait on the network. */
char* HalvernBridgeMeshExecOpen(HalvernBridge* b, const char* host, int32_t cols, int32_t rows, int32_t timeoutMs,
                                const char* displayName);
char* HalvernBridgeMeshExecOpenV2(HalvernBridge* b, const char* optionsJSON);
char* HalvernBridgeMeshExecWrite(HalvernBridge* b, int32_t sessionID, const char* dataBase64);
char* HalvernBridgeMeshExecResize(HalvernBridge* b, int32_t sessionID, int32_t cols, int32_t rows);
char* HalvernBridgeMeshExecRead(HalvernBridge* b, int32_t sessionID);
char* HalvernBridgeMeshExecClose(HalvernBridge* b, int32_t sessionID);
char* HalvernBridgeMeshExecTerminate(HalvernBridge* b, const char* optionsJSON);
void HalvernBridgeCloseAllMeshSessions(HalvernBridge* b);
/* One-line messages on mesh port 41642: the server switch and status
 * {"ok","running","port","error"}; a send {"ok","durationMs","error"}
 * (timeoutMs below 1: 5000); the drain a JSON array of the received items
 * {"payload","fromId","fromName","recvAt"} ("[]": none). */
char* HalvernBridgeEnableMeshMsg(HalvernBridge* b, bool enable);
char* HalvernBridgeMeshMsgStatus(HalvernBridge* b);
char* HalvernBridgeMeshMsgSend(HalvernBridge* b, const char* host, const char* jsonPayload, int32_t timeoutMs);
char* HalvernBridgeMeshMsgDrain(HalvernBridge* b);
/* Remote files on mesh port 41643 (SFTP only, read-only unless writable;
 * rootDir empty: the home folder): {"ok","running","port","writable","error"};
 * the status {"ok","running","port","writable","rootDir"}; the write switch
 * {"ok","running","writable"}. */
char* HalvernBridgeEnableMeshFS(HalvernBridge* b, bool enable, bool writable, const char* rootDir);
char* HalvernBridgeMeshFSStatus(HalvernBridge* b);
char* HalvernBridgeSetMeshFSWritable(HalvernBridge* b, bool writable);
/* Another device's remote files (port below 1: 41643, timeoutMs below 1:
 * 15000). A failure is {"ok":false,"error"}; a cancelled transfer
 * {"ok":false,"cancelled":true,"error"}. List {"ok","path","parent","entries":
 * [{"name","dir","size","modUnix","mode","target"}]}; stat {"ok","exists",
 * "dir","size","modUnix","mode","name"}; mkdir and rename {"ok","path"};
 * delete {"ok"}; download and upload {"ok","bytes","path"}, with progress as
 * status documents of type "sftpTransfers"; cancel {"ok","cancelled"}. */
char* HalvernBridgeSftpList(HalvernBridge* b, const char* host, const char* remotePath, int32_t port, int32_t timeoutMs);
char* HalvernBridgeSftpStat(HalvernBridge* b, const char* host, const char* remotePath, int32_t port, int32_t timeoutMs);
char* HalvernBridgeSftpMkdir(HalvernBridge* b, const char* host, const char* remotePath, int32_t port,
                             int32_t timeoutMs);
char* HalvernBridgeSftpDelete(HalvernBridge* b, const char* host, const char* remotePath, bool recursive,
                              int32_t port, int32_t timeoutMs);
char* HalvernBridgeSftpRename(HalvernBridge* b, const char* host, const char* oldPath, const char* newPath,
                              int32_t port, int32_t timeoutMs);
char* HalvernBridgeSftpDownload(HalvernBridge* b, const char* host, const char* remotePath, const char* localPath,
                                const char* transferID, int32_t port, int32_t timeoutMs);
char* HalvernBridgeSftpUpload(HalvernBridge* b, const char* host, const char* localPath, const char* remotePath,
                              const char* transferID, int32_t port, int32_t timeoutMs);
char* HalvernBridgeSftpCancel(HalvernBridge* b, const char* transferID);
/* Loopback ports that peers may reach on this node's mesh address, as a
 * JSON array ("[]": none). {"ok","ports"} or {"ok":false,"error"} */
char* HalvernBridgeSetLoopbackExposure(HalvernBridge* b, const char* portsJSON);

/* DNS servers of the underlying network, comma-separated. */
void HalvernBridgeSetSystemDNS(HalvernBridge* b, const char* servers);
/* One HTTP request outside the mesh: {"status","body","headers"} (and
 * "truncated" when the body was cut at 2 MiB), or {"ok":false,"error"}. */
char* HalvernBridgeNativeHTTP(HalvernBridge* b, const char* method, const char* url, const char* headersJSON,
                              const char* body);

/* Keeps sockets of the framework's own connections out of the VPN: protect
 * is called with each new socket before it connects; false fails that
 * connection with the malloc'd *err. Process-wide; NULL removes it, and
 * `release` (may be NULL) is called once the framework lets go. */
struct HalvernSocketProtector {
  void* ctx;
  bool (*protect)(void* ctx, int32_t fd, char** err);
  void (*release)(void* ctx);
};
void HalvernSetAndroidProtector(const struct HalvernSocketProtector* protector);

/* The stored exit node of the route preferences, without a bridge; empty
 * while this node offers itself as exit node. */
char* HalvernPersistedExitNodeID(const char* stateDir, const char* hostname);

/* {"ipv4":..,"ipv6":..} of the last run that reached Running. */
char* HalvernCachedIPsJSON(const char* stateDir, const char* hostname);
/* A new TUN device (needs CAP_NET_ADMIN); *fd gets the descriptor, -1 on
 * failure. The caller owns it. */
bool HalvernOpenNativeTUN(int32_t mtu, int32_t* fd, char** err);
/* Accepted and not kept on this platform: `release` is called at once. */
void HalvernSetAndroidInterfaceLister(const struct HalvernInterfaceLister* lister);
/* Nothing to clean up on this platform. */
void HalvernCleanupStaleNetworkState(void);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#include "halvern/bridge/capi/halvern_desk.h"

#endif  /* HALVERN_BRIDGE_CAPI_HALVERN_H_ */
