// File: control/controlclient/map_request.h
//
// The framing of the map stream and the pieces of the map request that
// stand apart from `Direct`.
//
//   offset 0, 4 bytes: length L, unsigned 32-bit little-endian
//   offset 4, L bytes: one zstd frame holding one JSON MapResponse
//
// Frames follow each other with nothing between. L may be 0 (the decode
// then fails). A single message is bounded; the stream is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "control/controlclient/updaters.h"
#include "corvcfg/map.h"
#include "net/httpapi/httpapi.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "types/netmap/netmap.h"
#include "types/persist/persist.h"

namespace halvern::controlclient {

// The largest message length, inclusive: "map response message size %d
// exceeds max %d" above it.
inline constexpr uint32_t kMaxMapMessageSize = 268435456;
// The largest decoded message, inclusive.
inline constexpr uint64_t kMaxDecodedMapMessage = uint64_t{1} << 30;
// A read buffer grown past this is released after its message, so one large
// map does not pin its memory for the rest of the poll.
inline constexpr size_t kMaxRetainedMapBuffer = 4 << 20;
// A poll without a complete message for this long is ended.
inline constexpr Duration kMapWatchdogTimeout = 120 * kSecond;
// What a map request's body may hold.
inline constexpr int64_t kMaxErrorBodyBytes = 1048576;

// Whether dial plans from the server are dropped: in the in-browser x86
// emulator ("copy-v86"), computed once.
bool ignoreDialPlan();

// Reads the next message into *buf (its size becomes L). The buffer grows
// with the bytes that arrive, never ahead of them by more than what has
// arrived, so a large length followed by silence costs little. A failed
// length or body read is returned as it is.
Error readMapResponseMessage(httpapi::Body& body, std::string* buf);

// Keeps the last full map; `done` gets one item per map while it has room.
class rememberLastNetmapUpdater final : public NetmapUpdater {
 public:
  void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) override HV_EXCLUDES(mu);
  std::shared_ptr<const netmap::NetworkMap> Last() HV_EXCLUDES(mu);

  Chan<Unit> done{1};

 private:
  Mutex mu;
  std::shared_ptr<const netmap::NetworkMap> last HV_GUARDED_BY(mu);
};

// One map response turned into a network map, for the control-to-node
// debug endpoint. Errors: "nil MapResponse", "MapResponse lacks Node",
// "PersistView invalid", "HandleNonKeepAliveMapResponse: %w".
Result<std::shared_ptr<const netmap::NetworkMap>> NetmapFromMapResponseForDebug(const Context& ctx,
                                                                                const persist::PersistView& pr,
                                                                                const corvcfg::MapResponse* resp);

}  // namespace halvern::controlclient
