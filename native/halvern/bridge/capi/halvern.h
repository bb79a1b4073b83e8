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
bool HalvernBridgeUpWithTUN(HalvernBridge* b, const char* control, const char* authKey, const char* hostname,
                            int32_t tunFD, int32_t mtu, char** err);
bool HalvernBridgeUp(HalvernBridge* b, const char* control, const char* authKey, const char* hostname, char** err);
bool HalvernBridgeDown(HalvernBridge* b, char** err);
char* HalvernBridgeStatus(HalvernBridge* b);
char* HalvernBridgeTunName(HalvernBridge* b);
char* HalvernBridgeLogs(HalvernBridge* b, int64_t after);
void HalvernBridgeOnDeskCapturerLog(HalvernBridge* b, const char* key, const char* line);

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

#endif  /* HALVERN_BRIDGE_CAPI_HALVERN_H_ */
