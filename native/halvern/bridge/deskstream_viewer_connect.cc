// The viewer's connect: dial the host's control port, say hello, read the
// welcome, pick the video transport, register the session, start the
// stream sink and the session's tasks. Also the relay offer and video
// address helpers.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_internal.h"
#include "halvern/bridge/deskstream_audio.h"
#include "halvern/bridge/deskstream_codec.h"
#include "halvern/bridge/deskstream_path.h"
#include "halvern/bridge/deskstream_relay_viewer.h"
#include "halvern/bridge/deskstream_tcp_frame.h"
#include "halvern/bridge/deskstream_services.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "halvern/bridge/mesh_server.h"
#include "halvern/bridge/tun.h"
#include "net/netio/dialer.h"
#include "net/netio/socket.h"
#include "types/wire/record.h"

namespace halvern::bridge {

// ok is written in each answer, while kicked and error appear only when set, so a plain success is
// just {"ok":true}, the text deskViewerOK returns directly.
constexpr auto kDeskViewerResultFields =
    wire::Fields(HV_WIRE_FIELD(deskViewerResult, ok), HV_WIRE_FIELD(deskViewerResult, kicked, wire::kOmitEmpty),
                 HV_WIRE_FIELD(deskViewerResult, error, wire::kOmitEmpty));
HV_WIRE_DEFINE(deskViewerResult, kDeskViewerResultFields)

constexpr auto kDeskViewerInitFields = wire::Fields(
    HV_WIRE_FIELD(deskViewerInit, ok), HV_WIRE_FIELD(deskViewerInit, sessionId),
    HV_WIRE_FIELD(deskViewerInit, textureId), HV_WIRE_FIELD(deskViewerInit, codec, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerInit, width, wire::kOmitEmpty), HV_WIRE_FIELD(deskViewerInit, height, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerInit, scaleFactor, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerInit, hidWidth, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerInit, hidHeight, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerInit, platform, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerInit, hostSvc, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerInit, audioSupported, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerInit, audioEnabled, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerInit, displays, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerInit, displayId, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerInit, fileRecv, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerInit, fileRecvDir, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerInit, dragOut, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerInit, viewOnly, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerInit, error, wire::kOmitEmpty));
HV_WIRE_DEFINE(deskViewerInit, kDeskViewerInitFields)

namespace {

// A relay that announces no cap still has one; this is what it allows.
constexpr int64_t kDeskRelayDefaultCapBps = 3000000;
// Bounds one dial attempt, not the whole connect: a redial after path recovery gets a fresh 10
// seconds. The write of the TCP video hello uses the same limit.
constexpr Duration kDeskDialTimeout = std::chrono::seconds(10);

struct deskRelayOfferJSON {
  std::string relay;
  std::string ticket;
  int64_t max_bitrate_bps = 0;
};
constexpr auto kDeskRelayOfferFields =
    wire::Fields(HV_WIRE_FIELD(deskRelayOfferJSON, relay), HV_WIRE_FIELD(deskRelayOfferJSON, ticket),
                 HV_WIRE_FIELD(deskRelayOfferJSON, max_bitrate_bps));
HV_WIRE_DEFINE(deskRelayOfferJSON, kDeskRelayOfferFields)

// What the sink's Start answers; only the texture is read.
struct deskSinkInit {
  int64_t textureId = 0;
};
constexpr auto kDeskSinkInitFields = wire::Fields(HV_WIRE_FIELD(deskSinkInit, textureId));
HV_WIRE_DEFINE(deskSinkInit, kDeskSinkInitFields)

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Runs a function when the scope ends unless dismissed.
class Cleanup {
 public:
  // The function runs in the destructor, so guards in one scope fire in reverse order of
  // declaration. deskStreamConnect depends on that order for its cancel handling.
  explicit Cleanup(std::function<void()> f) : f_(std::move(f)) {}
  ~Cleanup() {
    if (f_) f_();
  }
  void dismiss() { f_ = nullptr; }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

 private:
  std::function<void()> f_;
};

// A direct connect, or one without a mesh server, listens on an ordinary system socket; otherwise
// the socket comes from the tunnel. Port 0 lets the system choose a free port, which the caller
// reads back and announces to the host.
Result<std::shared_ptr<netio::PacketConn>> deskListenPacket(MeshServer* srv, bool direct) {
  if (direct || srv == nullptr) return netio::ListenUDP(netip::MustParseAddrPort("[::]:0"));
  return ListenCorvnetPacket(*srv, 0);
}

// Some connections give their address only as text, so that form is parsed when the structured one
// is not valid. 0 means the port could not be found, and the connect fails on it.
int64_t viewerLocalPort(const netio::Addr& a) {
  if (a.ip.IsValid()) return a.ip.port();
  Result<netip::AddrPort> ap = netip::ParseAddrPort(a.String());
  return ap.ok() ? ap->port() : 0;
}

// Tries the video socket first, then the control connection. A socket bound to the wildcard
// address reports an unspecified IP, so the control connection's local address, which is known to
// reach the host, is used instead. This is why the control dial must have succeeded before the
// call. Unmap turns an IPv4-mapped IPv6 address into plain IPv4.
Result<netip::Addr> viewerVideoIP(const netio::PacketConn& pc, const netio::Conn& ctl) {
  for (const netio::Addr& a : {pc.LocalAddr(), ctl.LocalAddr()}) {
    netip::Addr ip = a.ip.addr();
    if (!a.ip.IsValid()) {
      Result<netip::AddrPort> ap = netip::ParseAddrPort(a.String());
      if (ap.ok()) ip = ap->addr();
    }
    if (ip.IsValid() && !ip.IsUnspecified()) return ip.Unmap();
  }
  return Error::New("could not determine local video address");
}

// Hands the sink the welcome as JSON, with the engine token added when there is one. A document
// {"a":1} with token 7 becomes {"a":1,"engineToken":7}; token 0 means none, and the document is
// unchanged.
std::string sinkStartDocument(const deskCtlWelcome& w, int64_t engine_token) {
  std::string doc = wire::Marshal(w).value_or("{}");
  if (engine_token != 0 && doc.size() > 1) {
    // Drops the closing brace; the format string below puts it back after the new key.
    doc.pop_back();
    doc += Sprintf(R"(,"engineToken":%d})", engine_token);
  }
  return doc;
}

// Starts the session's tasks; the first that cannot start ends the start,
// and the caller tears the session down, which ends those already running.
Error startViewerTasks(Bridge& b, const std::shared_ptr<deskViewerSession>& s, std::unique_ptr<DeskLineReader> reader,
                       const std::shared_ptr<DeskStreamSink>& sink, std::shared_ptr<netio::PacketConn> udp,
                       std::shared_ptr<netio::Conn> tcp, std::shared_ptr<deskRelayPacketConn> relay) {
  TaskGroup& g = DeskServices::Of(b).DeskTasks();
  // A lambda that holds a unique_ptr cannot be copied. The shared holder keeps the task's lambda
  // copyable, and the control loop moves the reader out when it runs, so the reader has one user.
  auto r = std::make_shared<std::unique_ptr<DeskLineReader>>(std::move(reader));
  HV_RETURN_IF_ERROR(g.TryGo("desk-viewer-ctl", [s, r] { viewerCtlLoop(s, std::move(*r)); }));
  // Set before the task is launched, because the decode loop may already be running when TryGo
  // returns. It is taken back on failure so that the session does not claim a decode task that
  // never ran.
  s->decodeStarted = true;
  if (Error err = g.TryGo("desk-viewer-decode", [s, sink] { viewerDecodeLoop(s, sink); })) {
    s->decodeStarted = false;
    return err;
  }
  // Relay comes before TCP, and plain UDP is what remains. On the relay and TCP paths the UDP
  // socket still gets its own reserve loop, so that direct video can be received there too; that
  // loop differs from the plain UDP one only in its last argument.
  if (relay) {
    HV_RETURN_IF_ERROR(
        g.TryGo("desk-viewer-relay-watch", [s, relay, sink] { viewerRelaySupervisor(s, relay, sink); }));
    HV_RETURN_IF_ERROR(g.TryGo("desk-viewer-reserve", [s, udp, sink] {
      viewerVideoLoop(s, udp, sink, true, kDeskVideoDirect, true);
    }));
  } else if (tcp) {
    HV_RETURN_IF_ERROR(g.TryGo("desk-viewer-tcp", [s, tcp, sink] { viewerVideoTCPLoop(s, tcp, sink); }));
    HV_RETURN_IF_ERROR(g.TryGo("desk-viewer-reserve", [s, udp, sink] {
      viewerVideoLoop(s, udp, sink, true, kDeskVideoDirect, true);
    }));
  } else {
    HV_RETURN_IF_ERROR(g.TryGo("desk-viewer-udp", [s, udp, sink] {
      viewerVideoLoop(s, udp, sink, true, kDeskVideoDirect, false);
    }));
  }
  // Follows what the welcome said, not the path in use: videoTCPAsked stays true when a relay
  // carries the video and no TCP connection was dialed.
  const bool acks = s->ltr || s->videoTCPAsked;
  HV_RETURN_IF_ERROR(g.TryGo("desk-viewer-tick", [s, acks] { viewerPeriodicLoop(s, acks); }));
  // The lock covers only the look at the pointer, so the task is not launched while twccMu is
  // held. newViewerSession creates the recorder only if the welcome has twcc set, and without one
  // there is nothing to feed back.
  bool twcc = false;
  {
    MutexLock l(s->twccMu);
    twcc = s->twcc != nullptr;
  }
  if (twcc) HV_RETURN_IF_ERROR(g.TryGo("desk-viewer-twcc", [s] { viewerFeedbackLoop(s); }));
  return Error();
}

// What the connect was asked for, as the session keeps it.
struct deskViewerOptions {
  int64_t engine_token = 0;
  std::string peer;
  bool direct = false;
  bool relayed = false;
  bool muted = false;
  bool view_only = false;
};

// The connections a connect hands its session.
struct deskViewerLinks {
  std::shared_ptr<netio::Conn> conn;
  std::shared_ptr<DeskCtlWriter> ctl;
  // Present on every path. When the relay or TCP carries the video, the session keeps this socket
  // as directPC.
  std::shared_ptr<netio::PacketConn> udp;
  // Never set together with relay, because the connect dials TCP video only when no relay was
  // taken.
  std::shared_ptr<netio::Conn> tcp;            // none: no TCP video
  std::shared_ptr<deskRelayPacketConn> relay;  // none: no relay
};

// Builds what the viewer offers and asks for. The host's welcome decides what is actually used, so
// later steps look at the welcome and not at this hello.
deskCtlHello viewerHello(Bridge& b, int64_t local_port, const std::vector<std::string>& codecs, bool relayed,
                         bool muted, bool view_only, const deskViewerRelay& relay) {
  deskCtlHello hello;
  hello.videoPort = local_port;
  hello.maxFps = 60;
  hello.codecs = codecs;
  hello.prefer = "auto";
  hello.localCursor = true;
  hello.delayProbe = true;
  hello.wantVideoTcp = relayed;
  hello.directMigrate = true;
  // Audio is requested only while a sink is registered to play it. The muted flag is sent either
  // way.
  if (DeskServices::Of(b).AudioSink()) {
    hello.wantAudio = true;
    hello.audioCodecs = std::vector<std::string>{"opus"};
  }
  hello.audioMuted = muted;
  hello.viewOnly = view_only;
  // Adds the relay's part, which is why the relay has to be registered before the hello is built.
  addDeskRelayHello(relay, hello);
  return hello;
}

// The session of a welcome, on the video path the connect chose (the relay,
// TCP, or direct UDP).
std::shared_ptr<deskViewerSession> newViewerSession(Bridge& b, const deskCtlWelcome& w, const deskViewerOptions& opts,
                                                    const deskViewerLinks& links, const netip::AddrPort& video_addr,
                                                    const deskRelayOffer& offer) {
  // The session is filled in completely here, before it is registered and before its tasks start.
  auto s = std::make_shared<deskViewerSession>(b, DeskServices::Of(b).Env());
  s->id = w.sessionId;
  s->conn = links.conn;
  s->ctl = links.ctl;
  s->engineToken = opts.engine_token;
  s->peerName = opts.peer;
  s->hostOS = w.platform;
  s->fileRecvDir = w.fileRecvDir;
  s->dragOut = w.dragOut;
  s->ltr = w.ltr;
  s->videoTCPAsked = w.videoTcp;
  s->videoAddr = video_addr;
  s->videoTCPPort = w.videoTcpPort;
  s->videoDirect = opts.direct;
  s->relayed = opts.relayed;
  s->startedAt = s->env.now();
  s->audioMuted = opts.muted;
  s->viewOnly = opts.view_only;
  if (w.twcc) {
    MutexLock l(s->twccMu);
    s->twcc = std::make_unique<rtp::TwccRecorder>(kDeskFeedbackSSRC);
  }
  // The path chosen here must match the one startViewerTasks picks, so both test relay first, then
  // TCP. Channels for switching paths exist only where there is a path to switch from: the relay
  // gets three, TCP only directActivate, and direct UDP none.
  if (links.relay) {
    s->directPC = links.udp;
    s->relayAddr = offer.relay;
    s->relayTicket = offer.ticket;
    s->relayFallback = Chan<Unit>(1);
    s->videoRetire = Chan<Unit>(1);
    s->directActivate = Chan<Unit>(1);
    s->activeVideo = kDeskVideoRelay;
  } else if (links.tcp) {
    s->directPC = links.udp;
    s->directActivate = Chan<Unit>(1);
    s->activeVideo = kDeskVideoTCP;
  } else {
    s->activeVideo = kDeskVideoDirect;
  }
  {
    MutexLock l(s->mu);
    s->codec = w.codec;
    s->encW = w.width;
    s->encH = w.height;
    // A host that gives no input size gets the encoded one: width 1920 with hidWidth 0 yields
    // 1920. viewerInitAnswer applies the same rule, so the app and the session agree on the input
    // size; change both together.
    s->hidW = w.hidWidth < 1 ? w.width : w.hidWidth;
    s->hidH = w.hidHeight < 1 ? w.height : w.hidHeight;
    s->displays = *w.displays;
    s->currentDisplayID = w.displayId;
    s->captureSource = w.captureSource;
    s->captureHDR = w.hdr;
    // One of pc and videoTCP is set, never both. On the relay and TCP paths the UDP socket is
    // reachable only through directPC.
    if (links.relay) {
      s->pc = links.relay;
    } else if (links.tcp) {
      s->videoTCP = links.tcp;
    } else {
      s->pc = links.udp;
    }
  }
  return s;
}

// The answer combines the welcome with two things learned locally: the texture the sink created
// and whether audio really started. audioSupported is the host's word, so it can be true while
// audioEnabled is false.
deskViewerInit viewerInitAnswer(const deskCtlWelcome& w, int64_t texture_id, bool audio_enabled) {
  deskViewerInit out;
  out.ok = true;
  out.sessionId = w.sessionId;
  out.textureId = texture_id;
  out.codec = w.codec;
  out.width = w.width;
  out.height = w.height;
  out.scaleFactor = w.scaleFactor;
  out.hidWidth = w.hidWidth < 1 ? w.width : w.hidWidth;
  out.hidHeight = w.hidHeight < 1 ? w.height : w.hidHeight;
  out.platform = w.platform;
  out.hostSvc = w.hostSvc;
  out.audioSupported = w.audioSupported;
  out.audioEnabled = audio_enabled;
  out.displays = w.displays;
  out.displayId = w.displayId;
  out.fileRecv = w.fileRecv;
  out.fileRecvDir = w.fileRecvDir;
  out.dragOut = w.dragOut;
  out.viewOnly = w.viewOnly;
  return out;
}

// A dial of the host that probes a stale path once and dials again.
using deskViewerDial = std::function<Result<std::shared_ptr<netio::Conn>>(const std::string& addr)>;

// The TCP video connection the welcome asked for, with its "video.hello"
// sent; the error text is the connect's answer.
Result<std::shared_ptr<netio::Conn>> dialViewerVideoTCP(const Context& ctx, const deskViewerDial& dial,
                                                        const std::string& peer, const deskCtlWelcome& w) {
  // A port below 1 in the welcome means the host named none, and the default video port is used.
  const std::string addr = deskVideoTCPAddr(peer, w.videoTcpPort < 1 ? kDeskVideoTCPPort : w.videoTcpPort);
  Result<std::shared_ptr<netio::Conn>> c = dial(addr);
  if (!c.ok()) {
    // A cancel must reach the app as the same text whatever step it hit. The dial may also return
    // that text itself, which is matched here so that it does not get the "dial tcp video" prefix.
    if (ctx.IsDone() || c.error().Message() == "connect canceled") return Error::New("connect canceled");
    return Error::New("dial tcp video: " + c.error().Message());
  }
  DeskCtlWriter vw(*c);
  const std::string hello =
      wire::Marshal(deskTCPVideoHello{.sessionId = static_cast<int32_t>(w.sessionId)}).value_or("{}");
  if (Error err = vw.WriteTimed(hello, kDeskDialTimeout)) {
    // Closed here: the caller never takes a connection that failed.
    (void)(*c)->Close();
    return Error::New("tcp video hello: " + err.Message());
  }
  return c;
}

}  // namespace

// Makes a single attempt; timeout, path recovery and redial belong to the dial function in
// deskStreamConnect. A null server falls back to the system's own network even when direct is
// false.
Result<std::shared_ptr<netio::Conn>> deskDial(const Context& ctx, MeshServer* srv, const std::string& addr,
                                              bool direct) {
  if (direct || srv == nullptr) return netio::Dialer{}.DialContext(ctx, "tcp", addr);
  return srv->Dial(ctx, "tcp", addr);
}

deskRelayOffer parseDeskRelayOffer(std::string_view text) {
  deskRelayOfferJSON in;
  // Unmarshal returns an error that tests true, so blank and malformed texts both give an empty
  // offer, whose usable() is false.
  if (ascii::TrimSpace(text).empty() || wire::Unmarshal(text, &in)) return {};
  deskRelayOffer out;
  out.relay = std::string(ascii::TrimSpace(in.relay));
  out.ticket = std::string(ascii::TrimSpace(in.ticket));
  // Zero and negative caps count as not announced. An offer with relay and ticket but no cap gets
  // 3000000; an announced 8000000 is kept as it is. An offer lacking relay or ticket gets no
  // default, so its cap stays 0 unless one was announced.
  if (in.max_bitrate_bps > 0) {
    out.capBps = in.max_bitrate_bps;
  } else if (out.usable()) {
    out.capBps = kDeskRelayDefaultCapBps;
  }
  return out;
}

// Replaces the control port in the peer's name with the video port: "desk:5000" with port 6000
// gives "desk:6000", and "desk" gives the same.
std::string deskVideoTCPAddr(std::string_view peer, int64_t port) {
  std::string_view host = peer;
  const size_t close = peer.rfind(']');
  // In "[a::b]:5000" the closing bracket is at index 5, so the host is the first six characters,
  // "[a::b]". This is tested before the colon rule, which would not find a port among several
  // colons.
  if (!peer.empty() && peer.front() == '[' && close != std::string_view::npos && close != 0) {
    host = peer.substr(0, close + 1);
  } else if (const size_t colon = peer.rfind(':');
             colon != std::string_view::npos && allDigits(peer.substr(colon + 1)) &&
             peer.find(':') == colon) {
    // One colon followed by digits is a port; a bare IPv6 address has more.
    host = peer.substr(0, colon);
  }
  return Sprintf("%s:%d", std::string(host), port);
}

// Logs the reason and returns it as the JSON answer, so callers can return the result directly.
// kicked stays unset here; a refusal by kick builds its own answer.
std::string deskViewerFail(Bridge& b, std::string_view text) {
  b.backendLogf("deskstream: viewer connect failed: %s", std::string(text));
  deskViewerResult r{.ok = false, .error = std::string(text)};
  return wire::Marshal(r).value_or("{}");
}

std::string deskViewerOK() { return R"({"ok":true})"; }

// This and the three entry points after it only fill in defaults for deskStreamConnect. Here the
// dial goes through the tunnel, engine token 0 means none, and the session is not view-only.
std::string Bridge::DeskStreamConnect(const std::string& peer, const std::string& relay_json, bool muted) {
  return deskStreamConnect(*this, peer, false, relay_json, 0, muted, false);
}
std::string Bridge::DeskStreamConnectDirect(const std::string& peer, const std::string& relay_json, bool muted) {
  return deskStreamConnect(*this, peer, true, relay_json, 0, muted, false);
}
std::string Bridge::DeskStreamConnectForEngine(const std::string& peer, const std::string& relay_json,
                                               int64_t engine_token, bool muted) {
  return deskStreamConnect(*this, peer, false, relay_json, engine_token, muted, false);
}
// The argument order differs from deskStreamConnect: direct is last here but second after the peer
// there. Several of these arguments are bools, so the compiler would not notice a swap.
std::string Bridge::DeskStreamConnectOpts(const std::string& peer, const std::string& relay_json,
                                          int64_t engine_token, bool muted, bool view_only, bool direct) {
  return deskStreamConnect(*this, peer, direct, relay_json, engine_token, muted, view_only);
}

// Each resource opened along the way gets a Cleanup guard at once, so any early return closes what
// exists so far. After registration the guards are dismissed and the session's teardown takes
// over.
std::string deskStreamConnect(Bridge& b, std::string_view peer_in, bool direct, std::string_view relay_json,
                              int64_t engine_token, bool muted, bool view_only) {
  const std::string peer(ascii::TrimSpace(peer_in));
  if (peer.empty()) return deskViewerFail(b, "host is required");
  std::shared_ptr<MeshServer> srv = DeskServices::Of(b).Mesh();
  std::shared_ptr<DeskStreamSink> sink = DeskServices::Of(b).StreamSink();
  // A direct connect needs no tunnel, so a missing mesh server ends only the others.
  if (!srv && !direct) return deskViewerFail(b, "tunnel not running");
  if (!sink) return deskViewerFail(b, "no renderer registered \u2014 call SetDeskStreamSink first");

  // Not a structured binding: lambdas below capture it.
  std::pair<Context, CancelFunc> attempt = WithCancel(Background());
  const Context ctx = attempt.first;
  const CancelFunc cancel = attempt.second;
  // Makes the attempt cancelable from outside while it runs, filed under the engine token.
  const uint64_t pending = DeskViewerBridge::RegisterConnect(b, engine_token, cancel);
  // Runs on success too, so ctx is always canceled when this function returns. What should outlive
  // the connect must be detached from ctx before then.
  Cleanup unregister([&b, pending, c = cancel] {
    DeskViewerBridge::UnregisterConnect(b, pending);
    c();
  });

  const bool relayed = deskWantVideoTCP(b, peer, direct);
  // Comes before the hello, which carries the relay's details to the host.
  deskViewerRelay relay = preregisterDeskRelay(b, ctx, relay_json, direct || relayed);
  // Captures by reference on purpose: if the relay is closed and cleared further down, the guard
  // sees null and does nothing. close_tcp relies on the same to see a connection dialed later.
  Cleanup close_relay([&relay] {
    if (relay.pc) (void)relay.pc->Close();
  });

  std::string problem;
  // A failed capability query does not end the connect. The codec list is then worked out from an
  // empty string, and a problem is only logged.
  Result<std::string> caps = sink->Capabilities();
  std::vector<std::string> codecs = deskLocalDecodeCodecs(caps.ok() ? *caps : "", &problem);
  if (!problem.empty()) b.backendLogf("deskstream: viewer decode caps: %s", problem);

  // Opened before the host is dialed, because the hello must announce the local port.
  Result<std::shared_ptr<netio::PacketConn>> udp_r = deskListenPacket(srv.get(), direct);
  if (!udp_r.ok()) return deskViewerFail(b, "listen video: " + udp_r.error().Message());
  std::shared_ptr<netio::PacketConn> udp = *udp_r;
  Cleanup close_udp([udp] { (void)udp->Close(); });
  const int64_t local_port = viewerLocalPort(udp->LocalAddr());
  if (local_port == 0) return deskViewerFail(b, "listen video: could not determine local port");

  const std::string ctl_addr = HasPortSuffix(peer) ? peer : Sprintf("%s:%d", peer, kDeskCtlPort);
  // A failed dial to a peer whose handshake is stale probes the path once
  // per connect and dials again.
  bool recovery_tried = false;
  // Used for the control connection and again for TCP video. Both calls share recovery_tried, so a
  // recovery spent on the first is not repeated for the second.
  const deskViewerDial dial = [&](const std::string& addr) -> Result<std::shared_ptr<netio::Conn>> {
    for (;;) {
      auto [dctx, dcancel] = WithTimeout(ctx, kDeskDialTimeout);
      Result<std::shared_ptr<netio::Conn>> c = deskDial(dctx, srv.get(), addr, direct);
      dcancel();
      // Success and cancel leave the loop at once. Otherwise an error from the recovery replaces
      // the dial's, and without a redial the dial's own error is returned.
      if (c.ok() || ctx.IsDone()) return c;
      deskRecovery r = recoverDeskPathOnce(b, ctx, peer, direct, &recovery_tried);
      if (r.err) return r.err;
      if (!r.redial) return c;
    }
  };
  Result<std::shared_ptr<netio::Conn>> conn_r = dial(ctl_addr);
  if (!conn_r.ok()) {
    if (ctx.IsDone()) return deskViewerFail(b, "connect canceled");
    if (conn_r.error().Message() == "connect canceled") return deskViewerFail(b, "connect canceled");
    return deskViewerFail(b, "dial: " + conn_r.error().Message());
  }
  std::shared_ptr<netio::Conn> conn = *conn_r;
  Cleanup close_conn([conn] { (void)conn->Close(); });
  // A cancel while the connect runs closes the control connection, which
  // ends a handshake in progress; after the connect it no longer applies.
  std::function<bool()> stop_watch = AfterFunc(ctx, [conn] { (void)conn->Close(); });
  // Declared after the unregister guard, so it runs first on an early return: the watch is off
  // before that guard cancels ctx.
  Cleanup unwatch([&stop_watch] { stop_watch(); });

  Result<netip::Addr> video_ip = viewerVideoIP(*udp, *conn);
  if (!video_ip.ok()) return deskViewerFail(b, "listen video: " + video_ip.error().Message());

  const deskCtlHello hello = viewerHello(b, local_port, codecs, relayed, muted, view_only, relay);

  auto ctl = std::make_shared<DeskCtlWriter>(conn);
  // Starts with the smaller handshake buffer; it is grown for the session once the connect has
  // succeeded.
  auto reader = std::make_unique<DeskLineReader>(conn, kDeskViewerHandshakeBuffer);
  Result<DeskViewerWelcome> got =
      DeskViewerHandshake(*ctl, *reader, hello, BackendLogfOf(&b));
  if (!got.ok()) return deskViewerFail(b, got.error().Message());
  // A kick is a separate outcome from a failure. The answer is written out here because
  // deskViewerFail leaves kicked unset, and the app could not tell the two apart.
  if (got->kicked) {
    b.backendLogf("deskstream: viewer connect refused: kicked by host");
    return R"({"ok":false,"kicked":true,"error":"kicked by host"})";
  }
  const deskCtlWelcome& w = got->welcome;

  std::shared_ptr<netio::Conn> tcp;
  Cleanup close_tcp([&tcp] {
    if (tcp) (void)tcp->Close();
  });
  // A preregistered relay is only an offer until the welcome confirms it. Clearing pc after the
  // close makes the steps below, which test it, choose TCP or direct UDP instead.
  if (relay.pc && !takeDeskRelay(b, w, *relay.pc)) {
    (void)relay.pc->Close();
    relay.pc = nullptr;
  }
  if (w.videoTcp && !relay.pc) {
    Result<std::shared_ptr<netio::Conn>> c = dialViewerVideoTCP(ctx, dial, peer, w);
    if (!c.ok()) return deskViewerFail(b, c.error().Message());
    tcp = *c;
  }
  // The last look at a cancel. Up to here the guards alone can undo everything, as nothing is
  // registered and the sink has not been started.
  if (ctx.IsDone()) return deskViewerFail(b, "connect canceled");

  const deskViewerOptions opts{.engine_token = engine_token, .peer = peer, .direct = direct, .relayed = relayed,
                                .muted = muted, .view_only = view_only};
  const deskViewerLinks links{.conn = conn, .ctl = ctl, .udp = udp, .tcp = tcp, .relay = relay.pc};
  std::shared_ptr<deskViewerSession> s = newViewerSession(
      b, w, opts, links, netip::AddrPort(*video_ip, static_cast<uint16_t>(local_port)), relay.offer);

  // Fails when the host's session number is already in use here. The guards are still armed and
  // close the new connections, and the session already registered is left alone.
  if (!DeskViewerBridge::Register(b, s)) {
    return deskViewerFail(b, Sprintf("session %d already exists (stale host id?)", w.sessionId));
  }
  // From here the session owns the connections; a failure tears it down.
  close_udp.dismiss();
  close_conn.dismiss();
  close_tcp.dismiss();
  close_relay.dismiss();
  Result<std::string> started = DeskViewerBridge::StartSink(b, *sink, sinkStartDocument(w, engine_token));
  deskSinkInit init;
  std::string fail;
  if (!started.ok()) {
    fail = "renderer: " + started.error().Message();
  } else if (Error err = wire::Unmarshal(*started, &init)) {
    fail = "renderer returned malformed init: " + err.Message();
  }
  // A sink that did not start and one whose answer cannot be read end the same way. The session
  // leaves the registry before it is torn down, so it can no longer be looked up while its parts
  // are closing.
  if (!fail.empty()) {
    DeskViewerBridge::Remove(b, *s);
    DeskViewerBridge::TearDown(b, s);
    return deskViewerFail(b, fail);
  }
  // Started after the video sink, and its failure is not an error: the result only fills
  // audioEnabled in the answer.
  const bool audio = startViewerAudio(*s, w);
  unwatch.dismiss();
  // Must happen before this function returns. The unregister guard cancels ctx on the way out, and
  // a watch still active would then close the control connection the session is using.
  stop_watch();
  (void)conn->SetReadDeadline(Time());
  (void)conn->SetWriteDeadline(Time());
  // Done before the reader is moved into the tasks, as the control loop owns it from then on and
  // has to take lines up to kDeskMaxLine.
  reader->Grow(kDeskMaxLine);
  // Tasks already running when a later one fails to start are ended by the teardown, so no partly
  // started session stays registered.
  if (Error err = startViewerTasks(b, s, std::move(reader), sink, udp, tcp, relay.pc)) {
    DeskViewerBridge::Remove(b, *s);
    DeskViewerBridge::TearDown(b, s);
    return deskViewerFail(b, "viewer tasks: " + err.Message());
  }
  b.userLogf("deskstream: viewing %s session %d (%dx%d %s)", peer, w.sessionId, w.width, w.height, w.codec);

  return wire::Marshal(viewerInitAnswer(w, init.textureId, audio)).value_or("{}");
}

}  // namespace halvern::bridge
