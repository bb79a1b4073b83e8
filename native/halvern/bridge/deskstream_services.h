// File: halvern/bridge/deskstream_services.h
//
// What the desk, host and viewer side alike, asks of the bridge that runs
// it: clock and logs, the task group its tasks join, the objects the host
// application registered, the peer check (WhoIs) and the mesh dialer. The
// bridge implements it; the desk reaches it through DeskServices::Of and
// nothing else of the bridge's state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_env.h"
#include "halvern/bridge/deskstream_iface.h"
#include "net/netio/conn.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::bridge {

class Bridge;
class MeshServer;
struct MeshFSLink;

class DeskServices {
 public:
  virtual ~DeskServices() = default;
  static DeskServices& Of(Bridge& b);

  virtual deskVideoEnv Env() = 0;
  virtual TaskGroup& DeskTasks() = 0;
  // The registered objects of the host application; each may be none.
  virtual std::shared_ptr<DeskCapturer> Capturer() = 0;
  virtual std::shared_ptr<DeskAudioCapturer> AudioCapturer() = 0;
  virtual std::shared_ptr<DeskClipboard> Clipboard() = 0;
  virtual std::shared_ptr<DeskDragExtractor> DragExtractor() = 0;
  virtual std::shared_ptr<DeskLocalDrag> LocalDrag() = 0;
  virtual std::shared_ptr<DeskStreamSink> StreamSink() = 0;
  virtual std::shared_ptr<DeskAudioSink> AudioSink() = 0;
  virtual std::shared_ptr<CursorListener> CursorListen() = 0;
  // The node behind a connection, when it may use the desk.
  virtual Result<DeskPeer> WhoIs(const Context& ctx, const netio::Addr& remote) = 0;
  // What a connection counts under at the pending cap: its node.
  virtual std::string PeerSource(const netio::Addr& remote) = 0;
  // The running mesh server (status and dials); none while the engine is
  // stopped.
  virtual std::shared_ptr<MeshServer> Mesh() = 0;
  // A fresh connection to a host's remote files server; the caller closes it.
  virtual Result<std::unique_ptr<MeshFSLink>> RemoteFiles(const Context& ctx, const std::string& host,
                                                          int32_t timeout_ms) = 0;
};

// The clock and logs of a bridge; a wall clock and no logs without one.
deskVideoEnv deskEnvOf(Bridge* b);

}  // namespace halvern::bridge
