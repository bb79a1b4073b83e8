/* File: halvern/bridge/capi/halvern_desk.h
 *
 * The desk streaming part of the C interface (included by halvern.h): the
 * host application's objects, one struct per role with its operations in
 * slot order, their registration, and the desk host switch.
 *
 * Conventions for every struct below:
 * - `ctx` is passed to every operation; `release` (may be NULL) is called
 *   with it once, when the bridge lets go of the object (it was replaced or
 *   cleared, and no call is in flight).
 * - The bridge calls the operations from its own threads, several at once.
 * - An operation that can fail takes `char** err` last and sets *err to a
 *   malloc'd message (freed by the bridge) when it fails. One whose only
 *   result is an error returns true on success and false on failure; the
 *   others fail exactly when they set *err. Texts they return are malloc'd
 *   (NULL reads as empty); bytes are malloc'd with their length in *len.
 *   Texts and bytes handed to them are valid only during the call.
 * - An operation left NULL fails with "not supported" when called.
 */
#ifndef HALVERN_BRIDGE_CAPI_HALVERN_DESK_H_
#define HALVERN_BRIDGE_CAPI_HALVERN_DESK_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HalvernBridge HalvernBridge;

/* The screen capturer and video encoder; frames come back through the
 * bridge while capture runs. `set_intra_refresh` may be NULL: the capturer
 * then offers no intra refresh and is never asked for it. */
struct HalvernDeskCapturer {
  void* ctx;
  char* (*list_displays)(void* ctx, char** err);
  bool (*request_keyframe)(void* ctx, char** err);
  bool (*request_refresh)(void* ctx, int64_t token, char** err);
  bool (*set_bitrate)(void* ctx, int32_t bps, char** err);
  bool (*set_codec)(void* ctx, const char* codec, char** err);
  bool (*set_composite_cursor)(void* ctx, bool on, char** err);
  bool (*set_frame_rate)(void* ctx, int32_t fps, char** err);
  bool (*set_resolution)(void* ctx, int32_t width, int32_t height, int32_t max_fps, char** err);
  char* (*start)(void* ctx, const char* config, char** err);
  bool (*stop)(void* ctx, char** err);
  bool (*set_intra_refresh)(void* ctx, bool on, char** err);
  void (*release)(void* ctx);
};

/* The viewer's decoder and renderer. */
struct HalvernDeskStreamSink {
  void* ctx;
  char* (*capabilities)(void* ctx, char** err);
  char* (*start)(void* ctx, const char* welcome, char** err);
  bool (*stop)(void* ctx, char** err);
  bool (*submit_frame)(void* ctx, int32_t session, const uint8_t* frame, size_t len, const char* meta, char** err);
  void (*release)(void* ctx);
};

/* The host's audio capturer and Opus encoder. */
struct HalvernDeskAudioCapturer {
  void* ctx;
  bool (*set_bitrate)(void* ctx, int32_t bps, char** err);
  char* (*start)(void* ctx, const char* config, char** err);
  bool (*stop)(void* ctx, char** err);
  void (*release)(void* ctx);
};

/* The viewer's audio player. */
struct HalvernDeskAudioSink {
  void* ctx;
  char* (*start)(void* ctx, const char* params, char** err);
  char* (*stats)(void* ctx, int32_t session);
  bool (*stop)(void* ctx, char** err);
  bool (*submit_audio)(void* ctx, int32_t session, const uint8_t* packet, size_t len, uint32_t seq,
                       uint32_t rtp_ts, char** err);
  void (*release)(void* ctx);
};

/* The local clipboard. */
struct HalvernDeskClipboard {
  void* ctx;
  int64_t (*change_token)(void* ctx);
  uint8_t* (*read_image)(void* ctx, size_t* len, char** err);
  char* (*read_text)(void* ctx, char** err);
  bool (*set_image)(void* ctx, const uint8_t* png, size_t len, char** err);
  bool (*set_text)(void* ctx, const char* text, char** err);
  void (*release)(void* ctx);
};

/* Injects one input message exactly as received. */
struct HalvernDeskHIDInjector {
  void* ctx;
  bool (*inject)(void* ctx, const char* msg, char** err);
  void (*release)(void* ctx);
};

/* The files being dragged out of the host's desktop. */
struct HalvernDeskDragExtractor {
  void* ctx;
  char* (*extract_drag_files)(void* ctx, char** err);
  void (*release)(void* ctx);
};

/* Starts a local drag of files fetched from a host. */
struct HalvernDeskLocalDrag {
  void* ctx;
  int64_t (*local_drag_files)(void* ctx, const char* files);
  void (*release)(void* ctx);
};

/* Receive the cursor and viewer-list documents (valid only during the call). */
struct HalvernCursorListener {
  void* ctx;
  void (*on_cursor)(void* ctx, const char* doc);
  void (*release)(void* ctx);
};
struct HalvernDeskViewersListener {
  void* ctx;
  void (*on_desk_viewers)(void* ctx, const char* doc);
  void (*release)(void* ctx);
};

/* Each replaces the registered object (NULL clears it); the struct is
 * copied, the object it names is kept. */
void HalvernBridgeSetDeskCapturer(HalvernBridge* b, const struct HalvernDeskCapturer* c);
void HalvernBridgeSetDeskHIDInjector(HalvernBridge* b, const struct HalvernDeskHIDInjector* h);
void HalvernBridgeSetDeskClipboard(HalvernBridge* b, const struct HalvernDeskClipboard* c);
void HalvernBridgeSetDeskDragExtractor(HalvernBridge* b, const struct HalvernDeskDragExtractor* d);
void HalvernBridgeSetDeskStreamSink(HalvernBridge* b, const struct HalvernDeskStreamSink* s);
void HalvernBridgeSetDeskAudioCapturer(HalvernBridge* b, const struct HalvernDeskAudioCapturer* c);
void HalvernBridgeSetDeskAudioSink(HalvernBridge* b, const struct HalvernDeskAudioSink* s);
void HalvernBridgeSetDeskLocalDrag(HalvernBridge* b, const struct HalvernDeskLocalDrag* d);
void HalvernBridgeSetDeskViewersListener(HalvernBridge* b, const struct HalvernDeskViewersListener* l);
void HalvernBridgeSetCursorListener(HalvernBridge* b, const struct HalvernCursorListener* l);

/* Switches the desk host on or off: {"ok","running","videoPort","ctlPort",
 * "supported","error","errorCode"}. Switched on before the engine runs, it
 * starts listening by itself once the engine has started. */
char* HalvernBridgeEnableDeskStream(HalvernBridge* b, bool enable);
char* HalvernBridgeDeskStreamStatus(HalvernBridge* b);

/* The desk host's viewers: {"ok":true,"running","viewers":[{"sessionId",
 * "name","stableId","connectedAt","viewOnly"}...]} by session number. */
char* HalvernBridgeDeskStreamViewers(HalvernBridge* b);
/* Ends a viewer's session and refuses its device for a minute:
 * {"ok":true,"blockedUntil":<Unix ms>} or {"ok":false,"error"}. */
char* HalvernBridgeDeskStreamKick(HalvernBridge* b, int32_t sessionId);
/* One encoded frame from the capturer (an Annex B access unit of len bytes)
 * and its metadata JSON ({"k","t","d","r","n","captureSource","hdr"}); the
 * bytes are copied before it returns. */
void HalvernBridgeOnDeskFrame(HalvernBridge* b, const uint8_t* frame, size_t len, const char* metaJSON);
/* One Opus packet from the audio capturer (len bytes) and its metadata JSON
 * ({"t":<capture time in microseconds>}); the bytes are copied before it
 * returns, and it never blocks. */
void HalvernBridgeOnDeskAudio(HalvernBridge* b, const uint8_t* packet, size_t len, const char* metaJSON);
/* A pointer change from the capturer: a BGRA bitmap of len bytes (straight
 * alpha; NULL or empty when only position and visibility changed) and its
 * metadata JSON ({"w","h","hx","hy","pw","ph","phx","phy","x","y","v"}). */
void HalvernBridgeOnDeskCursor(HalvernBridge* b, const uint8_t* bgra, size_t len, const char* metaJSON);
/* Pushes the current viewer list to the viewer-list listener (when the host
 * runs). */
void HalvernBridgeEmitCurrentDeskViewers(HalvernBridge* b);
/* Keeps this bridge's desk host stopped for ttlSec (1..60) seconds from now;
 * each call renews it. {"ok":true,"standby":true}, or NULL with *err set. */
char* HalvernBridgeDeskHostLease(HalvernBridge* b, bool wanted, int32_t ttlSec, char** err);

/* The desk viewer. The four connects dial a peer's desk host ("host" or
 * "host:port"; relayJSON may be NULL) and answer {"ok":true,"sessionId",
 * "textureId","codec","width","height",...} or {"ok":false,"kicked"?,
 * "error"}; engineToken names the window owning the session (0: the main
 * one); direct uses the system's sockets instead of the mesh. */
char* HalvernBridgeDeskStreamConnect(HalvernBridge* b, const char* peer, const char* relayJSON, bool muted);
char* HalvernBridgeDeskStreamConnectDirect(HalvernBridge* b, const char* peer, const char* relayJSON, bool muted);
char* HalvernBridgeDeskStreamConnectForEngine(HalvernBridge* b, const char* peer, const char* relayJSON,
                                              int64_t engineToken, bool muted);
char* HalvernBridgeDeskStreamConnectOpts(HalvernBridge* b, const char* peer, const char* relayJSON,
                                         int64_t engineToken, bool muted, bool viewOnly, bool direct);
/* One input message ("hid." types) or request ("ctl.display_select",
 * "audio.mute" with "muted", ...) for the session: {"ok":true} or
 * {"ok":false,"error"}. */
char* HalvernBridgeDeskStreamSendInput(HalvernBridge* b, int32_t sessionId, const char* msgJSON);
/* Clipboard sync: one "ctl.clipboard" message for the host ({"ok":true} or
 * {"ok":false,"error"}); the host's clipboard as last received,
 * {"text","img","imgHash"} with img a local PNG file, downloaded before it
 * answers; and a local PNG file put on the host's clipboard. */
char* HalvernBridgeDeskStreamClipboard(HalvernBridge* b, int32_t sessionId, const char* msgJSON);
char* HalvernBridgeDeskStreamClipboardPoll(HalvernBridge* b, int32_t sessionId);
char* HalvernBridgeDeskStreamClipboardImage(HalvernBridge* b, int32_t sessionId, const char* localPath);
/* The host's pointer as the session holds it: {"ok","have","id","visible",
 * "x","y","w","h","hotX","hotY","pw","ph","phx","phy","data"}, "data" (a
 * Base64 PNG) only when knownId names another shape. */
char* HalvernBridgeDeskStreamCursor(HalvernBridge* b, int32_t sessionId, int64_t knownId);
char* HalvernBridgeDeskStreamSetViewOnly(HalvernBridge* b, int32_t sessionId, bool on);
/* The viewer window's fit measurements, passed on to the host. */
char* HalvernBridgeDeskStreamNoteFit(HalvernBridge* b, int32_t sessionId, const char* fitJSON);
/* The session's statistics document ({"ok":false,...,"error"} when gone). */
char* HalvernBridgeDeskStreamStats(HalvernBridge* b, int32_t sessionId);
/* Close one session, every session of one window, or all: {"ok":true}. */
char* HalvernBridgeDeskStreamClose(HalvernBridge* b, int32_t sessionId);
char* HalvernBridgeDeskStreamCloseForEngine(HalvernBridge* b, int64_t engineToken);
void HalvernBridgeCloseAllDeskStreams(HalvernBridge* b);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif  /* HALVERN_BRIDGE_CAPI_HALVERN_DESK_H_ */
