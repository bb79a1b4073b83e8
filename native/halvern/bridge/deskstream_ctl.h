// File: halvern/bridge/deskstream_ctl.h
//
// The desk control channel: one TCP connection per remote-desktop session
// carrying newline-delimited JSON objects, dispatched on their "t" key.
//
// Framing: a line is at most kDeskMaxLine bytes with its line feed; a longer
// one is skipped whole (errDeskLineTooLong) and the stream goes on, while
// kDeskDesyncLimit bytes without any line feed end it. Writers emit one
// complete line per write call, through the connection's one DeskCtlWriter,
// so lines of concurrent writers never interleave.
//
// The host side runs `ServeDeskCtlConn` per accepted connection (handshake,
// then the control loop); the viewer side runs `DeskViewerHandshake` right
// after dialling.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "halvern/bridge/deskstream_iface.h"
#include "net/netio/conn.h"
#include "runtime/context.h"
#include "types/logger/logger.h"
#include "types/wire/codec.h"

namespace halvern::bridge {

inline constexpr uint16_t kDeskCtlPort = 47661;
inline constexpr uint16_t kDeskVideoTCPPort = 47662;
inline constexpr uint16_t kDeskVideoUDPPort = 47660;
inline constexpr size_t kDeskMaxLine = 131072;
inline constexpr size_t kDeskViewerHandshakeBuffer = 4096;
inline constexpr size_t kDeskDesyncLimit = 1048576;

// ---- records ----

struct deskCtlEnvelope {
  std::string t;
};
HV_WIRE_DECLARE(deskCtlEnvelope);

struct deskCtlHello {
  std::string t = "ctl.hello";
  int64_t videoPort = 0;
  int64_t maxFps = 0;
  wire::List<std::string> codecs;
  std::string prefer;
  bool localCursor = false;
  bool delayProbe = false;
  bool wantVideoTcp = false;
  bool wantVideoRelay = false;
  std::string relayAddr;
  std::string relayTicket;
  std::string relayKey;  // Base64 of the session's relay seal key
  int64_t relayCapBps = 0;
  bool directMigrate = false;
  bool wantAudio = false;
  wire::List<std::string> audioCodecs;
  bool audioMuted = false;
  bool viewOnly = false;
};
HV_WIRE_DECLARE(deskCtlHello);

// The capture rate a hello asks for: 30 when absent or below 1, at most 120.
int64_t DeskHelloFPS(const deskCtlHello& h);

struct deskCtlWelcome {
  std::string t = "ctl.welcome";
  uint32_t sessionId = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string codec;
  double scaleFactor = 1;
  int64_t videoPort = kDeskVideoUDPPort;
  int64_t hidWidth = 0;
  int64_t hidHeight = 0;
  std::string platform;
  bool hostSvc = false;
  bool twcc = false;
  bool ltr = false;
  bool videoTcp = false;
  int64_t videoTcpPort = 0;
  bool videoRelay = false;
  bool relaySealed = false;
  bool audioSupported = false;
  bool audioEnabled = false;
  std::string audioCodec;
  int64_t audioSampleRate = 0;
  int64_t audioChannels = 0;
  wire::List<deskDisplayInfo> displays;
  int64_t displayId = 0;
  std::string captureSource;
  bool hdr = false;
  bool fileRecv = false;
  std::string fileRecvDir;
  bool dragOut = false;
  bool viewOnly = false;
};
HV_WIRE_DECLARE(deskCtlWelcome);

// ctl.ping and ctl.pong.
struct deskCtlPing {
  std::string t;
  int64_t id = 0;
};
HV_WIRE_DECLARE(deskCtlPing);

// "audio.mute", both ways: the viewer's request (muted, id) and the host's
// acknowledgement (the request's muted and id, ok, error).
struct deskCtlAudioMute {
  std::string t = "audio.mute";
  std::optional<bool> muted;
  int64_t id = 0;
  bool ok = false;
  std::string error;
};
HV_WIRE_DECLARE(deskCtlAudioMute);

// A ctl.bye line (keys sorted: error, then t).
std::string DeskByeLine(std::string_view error);

// ---- framing ----

// "control message exceeds buffer; skipped one line"
const Error& errDeskLineTooLong();

// True for the errors of a connection that ended or was closed: the
// network library's end-of-stream and closed errors by identity, then any
// text containing "EOF", "connection reset" or "use of closed".
bool isDeskEOF(const Error& err);

// A buffered reader of control lines over one connection.
class DeskLineReader {
 public:
  DeskLineReader(std::shared_ptr<netio::Conn> conn, size_t buffer = kDeskMaxLine);
  // The next line without its trailing CR and LF characters (a copy), or
  // the read error, errDeskLineTooLong, or "control stream desynced: no
  // newline within %d bytes".
  Result<std::string> ReadLine();
  // A larger buffer from now on; what is buffered stays.
  void Grow(size_t buffer) {
    if (buffer > buf_.size()) buf_.resize(buffer);
  }

 private:
  Error Fill();

  std::shared_ptr<netio::Conn> conn_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
};

// The one writer of a control connection. Each call writes one whole line;
// a timed write sets its deadline, writes and clears the deadline under the
// writer's mutex, so it never clears the deadline of another writer.
class DeskCtlWriter {
 public:
  explicit DeskCtlWriter(std::shared_ptr<netio::Conn> conn) : conn_(std::move(conn)) {}
  // json: one JSON object without a line feed.
  Error Write(std::string json) HV_EXCLUDES(mu_);
  Error WriteTimed(std::string json, Duration timeout) HV_EXCLUDES(mu_);
  template <typename T>
  Error WriteJSON(const T& v) {
    HV_ASSIGN_OR_RETURN(std::string json, wire::Marshal(v));
    return Write(std::move(json));
  }
  netio::Conn& conn() { return *conn_; }

 private:
  Error WriteLocked(std::string json) HV_REQUIRES(mu_);

  const std::shared_ptr<netio::Conn> conn_;
  Mutex mu_;
};

// ---- host side ----

// The node behind a control connection, as the local API named it.
struct DeskPeer {
  std::string name;  // without the trailing dot
  std::string stable_id;
};

struct deskSession;
class DeskSessionHooks;

// A handler of one message type: the session and the whole line.
using DeskCtlHandler = std::function<void(deskSession& s, std::string_view line)>;

// The handlers of the message types that other parts of the desk host own,
// by type; "hid." types go to `hid` unless the session is view-only.
struct DeskCtlHandlers {
  std::map<std::string, DeskCtlHandler, std::less<>> by_type;
  DeskCtlHandler hid;
};
const DeskCtlHandlers& DefaultDeskCtlHandlers();

// What serving a control connection needs of the desk host.
struct DeskCtlDeps {
  // Names the node behind a remote address; an error refuses it.
  std::function<Result<DeskPeer>(const Context& ctx, const netio::Addr& remote)> authorize;
  std::shared_ptr<DeskSessionHooks> sessions;
  const DeskCtlHandlers* handlers = &DefaultDeskCtlHandlers();
  logger::Logf logf;       // backend log
  logger::Logf user_logf;  // lines the user may see
  Duration hello_timeout = std::chrono::seconds(10);
  // Called once the session is open (the connection no longer counts as
  // pending).
  std::function<void()> opened;
};

// The handshake and control loop of one accepted connection; closes the
// connection on every exit.
void ServeDeskCtlConn(const Context& ctx, const DeskCtlDeps& deps, std::shared_ptr<netio::Conn> conn);

// The first line of a host's connection as a hello.
Result<deskCtlHello> readDeskHello(DeskLineReader& r);

// The host control loop of one session, until the connection ends or ctx does.
void serveDeskCtl(const Context& ctx, const DeskCtlDeps& deps, deskSession& s, DeskLineReader& r);

// ---- viewer side ----

struct DeskViewerWelcome {
  bool kicked = false;  // the host refused us with a "kicked" bye
  deskCtlWelcome welcome;
};

// Writes the hello and reads lines up to the welcome (10 s deadlines, a
// 4,096-byte reader); the reader is left for the viewer's control loop.
Result<DeskViewerWelcome> DeskViewerHandshake(DeskCtlWriter& w, DeskLineReader& r, const deskCtlHello& hello,
                                              const logger::Logf& logf);

}  // namespace halvern::bridge
