// File: halvern/bridge/deskstream_host.h
//
// The running desk host (`deskStreamHost`), one viewer connected to it
// (`deskSession`), and `DeskSessionHooks`: what the control channel and the
// host service ask of the host's sessions, viewer list and file grants.
// The control channel never reaches into sessions directly; it opens,
// announces and closes them through the hooks, so that it can be served
// and tested without a capturer or a viewer list behind it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "net/connlimit/conn_limiter.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::bridge {

// One viewer's session on the host. The handshake sets the hello's copies;
// the control loop reads them.
struct deskSession {
  uint32_t id = 0;
  DeskPeer peer;
  std::shared_ptr<DeskCtlWriter> ctl;  // the control connection's one writer
  std::atomic<bool> delay_probe{false};
  std::atomic<int64_t> capture_fps{0};
  std::atomic<bool> view_only{false};
  // Set once the welcome is out; from then on the session gets cursor messages.
  std::atomic<bool> ready{false};
};

// What opening a session gives the handshake: the session and its welcome
// (viewOnly and the file fields are the handshake's to fill).
struct DeskOpened {
  std::shared_ptr<deskSession> session;
  deskCtlWelcome welcome;
};

class DeskSessionHooks {
 public:
  virtual ~DeskSessionHooks() = default;
  // Whether the peer was kicked within the last minute.
  virtual bool Kicked(const DeskPeer& peer) = 0;
  // Opens a session streaming to video_dst; the error text goes to the
  // viewer in its bye.
  virtual Result<DeskOpened> Open(const DeskPeer& peer, const netip::AddrPort& video_dst, const deskCtlHello& hello,
                                  std::shared_ptr<DeskCtlWriter> ctl) = 0;
  // Closes a session (its connection, transport and tasks); idempotent.
  virtual void Close(const std::shared_ptr<deskSession>& s) = 0;
  // Tells the viewer-list listener who is connected now.
  virtual void AnnounceViewers() = 0;
  // A file-receive grant for the session's peer: the receive folder, or
  // empty when none was granted.
  virtual std::string GrantFileRecv(const deskSession& s) = 0;
  virtual bool DragOutEnabled() = 0;
  // Ends every session, the video socket and capture when the host stops.
  virtual void StopAll() = 0;
};

// The hooks a host gets when nothing more specific is wired in.
std::shared_ptr<DeskSessionHooks> NewDeskSessionHooks();

// The running desk host. The listeners and the context are fixed at start.
struct deskStreamHost {
  explicit deskStreamHost(connlimit::Limiter pending_limiter) : pending(std::move(pending_limiter)) {}

  std::shared_ptr<netio::Listener> ctl;
  std::shared_ptr<netio::Listener> videoTCP;  // none: no TCP video
  Context ctx;
  CancelFunc stop;
  // Closed when the control accept loop ends.
  DoneChan done{0};
  std::shared_ptr<DeskSessionHooks> sessions;
  // Connections between accept and session open.
  connlimit::Limiter pending;
  std::atomic<bool> compositeCursor{false};
};

class Bridge;

// Handlers of the control messages that other parts of the desk host own,
// one file per concern; each gets the session and the whole line.
void handleDeskPong(deskSession& s, std::string_view line);           // deskstream_probe.cc
void handleDeskAck(deskSession& s, std::string_view line);            // deskstream_repair.cc
void handleDeskNack(deskSession& s, std::string_view line);           // deskstream_repair.cc
void handleDeskKeyframe(deskSession& s, std::string_view line);       // deskstream_repair.cc
void handleDeskTWCC(deskSession& s, std::string_view line);           // deskstream_gcc.cc
void handleDeskFPS(deskSession& s, std::string_view line);            // deskstream_qos.cc
void handleDeskQuality(deskSession& s, std::string_view line);        // deskstream_qos.cc
void handleDeskTiming(deskSession& s, std::string_view line);         // deskstream_qos.cc
void handleDeskAudioMute(deskSession& s, std::string_view line);      // deskstream_audio.cc
void handleDeskCursorReq(deskSession& s, std::string_view line);      // deskstream_cursor.cc
void handleDeskClipboard(deskSession& s, std::string_view line);      // deskstream_clipboard.cc
void handleDeskDragOut(deskSession& s, std::string_view line);        // deskstream_dragout.cc
void handleDeskDisplaySelect(deskSession& s, std::string_view line);  // deskstream_display.cc
void handleDeskViewOnly(deskSession& s, std::string_view line);       // deskstream_input.cc
void handleDeskHID(deskSession& s, std::string_view line);            // deskstream_input.cc

// Whether a fresh session gets cursor messages or a pointer in its video.
void applyDeskCursorPolicy(deskSession& s);  // deskstream_cursor.cc

// The host's background tasks beside the control accept loop, started on
// the bridge's task group; each ends with the host's context.
void startDeskCursorPump(Bridge& b, const std::shared_ptr<deskStreamHost>& h, TaskGroup& g);     // deskstream_cursor.cc
void startDeskClipboardPump(Bridge& b, const std::shared_ptr<deskStreamHost>& h, TaskGroup& g);  // deskstream_clipboard.cc
void startDeskDisplayWatch(Bridge& b, const std::shared_ptr<deskStreamHost>& h, TaskGroup& g);   // deskstream_display.cc
void startDeskVideoTCPAccept(Bridge& b, const std::shared_ptr<deskStreamHost>& h, TaskGroup& g);  // deskstream_transport.cc
void startDeskQualityLoop(Bridge& b, const std::shared_ptr<deskStreamHost>& h, TaskGroup& g);    // deskstream_qos.cc

}  // namespace halvern::bridge
