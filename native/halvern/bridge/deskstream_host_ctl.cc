// The host's end of the control channel: a connection from accept through
// hello and session open to the message loop, which hands each message to
// the part of the host that owns it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/on_exit.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_host.h"
#include "types/wire/record.h"

namespace halvern::bridge {

namespace {

constexpr Duration kDeskHostWriteTimeout = std::chrono::seconds(2);


Result<netip::Addr> DeskRemoteIP(const netio::Addr& a) {
  if (a.ip.IsValid()) return a.ip.addr().Unmap();
  if (a.network.starts_with("tcp")) return Errorf("unparseable IP %v", a.String());
  HV_ASSIGN_OR_RETURN(netip::AddrPort ap, netip::ParseAddrPort(a.String()));
  return ap.addr().Unmap();
}

void AnswerDeskPing(const DeskCtlDeps& deps, deskSession& s, std::string_view line) {
  deskCtlPing ping;
  if (Error err = wire::Unmarshal(line, &ping)) {
    deps.logf("deskstream: session %d: malformed ping: %v", s.id, err);
    return;
  }
  deskCtlPing pong{.t = "ctl.pong", .id = ping.id};
  if (Error err = s.ctl->WriteJSON(pong)) deps.logf("deskstream: session %d: pong: %v", s.id, err);
}

// The message types of this channel itself; false ends the session.
bool DispatchDeskCtl(const DeskCtlDeps& deps, deskSession& s, std::string_view t, std::string_view line) {
  if (t == "ctl.bye") return false;
  if (t == "ctl.ping") {
    AnswerDeskPing(deps, s, line);
  } else if (t == "ctl.fitdiag") {
    deps.logf("deskstream: session %d fitdiag: %s", s.id, line);
  } else if (t == "ctl.resize") {
    deps.logf("deskstream: session %d: resize requested (not supported in phase 1)", s.id);
  } else if (t.starts_with("hid.")) {
    // View-only sessions drop input silently: the viewer knows it asked.
    if (!s.view_only.load() && deps.handlers->hid) deps.handlers->hid(s, line);
  } else if (auto it = deps.handlers->by_type.find(t); it != deps.handlers->by_type.end()) {
    it->second(s, line);
  } else {
    deps.logf("deskstream: session %d: ignoring unknown %q", s.id, t);
  }
  return true;
}

}  // namespace

const DeskCtlHandlers& DefaultDeskCtlHandlers() {
  static const DeskCtlHandlers& h = *new DeskCtlHandlers{
      .by_type =
          {
              {"ctl.pong", handleDeskPong},
              {"ctl.ack", handleDeskAck},
              {"ctl.nack", handleDeskNack},
              {"ctl.keyframe", handleDeskKeyframe},
              {"ctl.twcc", handleDeskTWCC},
              {"ctl.fps", handleDeskFPS},
              {"ctl.quality", handleDeskQuality},
              {"ctl.timing", handleDeskTiming},
              {"audio.mute", handleDeskAudioMute},
              {"ctl.cursor_req", handleDeskCursorReq},
              {"ctl.clipboard", handleDeskClipboard},
              {"ctl.dragout", handleDeskDragOut},
              {"ctl.display_select", handleDeskDisplaySelect},
              {"ctl.view_only", handleDeskViewOnly},
          },
      .hid = handleDeskHID,
  };
  return h;
}

void ServeDeskCtlConn(const Context& ctx, const DeskCtlDeps& deps, std::shared_ptr<netio::Conn> conn) {
  OnExit close_conn([&] { (void)conn->Close(); });
  // A stopping host ends every connection, whether or not it opened a session.
  std::function<bool()> unwatch = AfterFunc(ctx, [conn] { (void)conn->Close(); });
  OnExit stop_watch([&] { unwatch(); });

  const netio::Addr remote = conn->RemoteAddr();
  Result<DeskPeer> peer = deps.authorize(ctx, remote);
  if (!peer.ok()) {
    deps.logf("deskstream: rejecting %s: %v", remote.String(), peer.error());
    return;
  }
  auto writer = std::make_shared<DeskCtlWriter>(conn);
  if (deps.sessions->Kicked(*peer)) {
    deps.logf("deskstream: refusing reconnect from kicked viewer %s", peer->name);
    (void)writer->WriteTimed(DeskByeLine("kicked"), kDeskHostWriteTimeout);
    return;
  }

  DeskLineReader reader(conn, kDeskMaxLine);
  (void)conn->SetReadDeadline(Time::Now().Add(deps.hello_timeout));
  Result<deskCtlHello> hello = readDeskHello(reader);
  if (!hello.ok()) {
    deps.logf("deskstream: %s: hello: %v", peer->name, hello.error());
    return;
  }
  Result<netip::Addr> ip = DeskRemoteIP(remote);
  if (!ip.ok()) {
    deps.logf("deskstream: %s: remote addr: %v", peer->name, ip.error());
    return;
  }
  const netip::AddrPort video_dst(*ip, static_cast<uint16_t>(hello->videoPort));
  Result<DeskOpened> opened = deps.sessions->Open(*peer, video_dst, *hello, writer);
  if (!opened.ok()) {
    deps.logf("deskstream: %s: open session: %v", peer->name, opened.error());
    (void)writer->WriteTimed(DeskByeLine(opened.error().Message()), kDeskHostWriteTimeout);
    return;
  }
  std::shared_ptr<deskSession> s = opened->session;
  OnExit close_session([&] { deps.sessions->Close(s); });
  if (deps.opened) deps.opened();
  s->delay_probe = hello->delayProbe;
  s->capture_fps = DeskHelloFPS(*hello);
  s->view_only = hello->viewOnly;
  deskCtlWelcome& welcome = opened->welcome;
  welcome.viewOnly = hello->viewOnly;

  deps.sessions->AnnounceViewers();
  if (std::string dir = deps.sessions->GrantFileRecv(*s); !dir.empty()) {
    welcome.fileRecv = true;
    welcome.fileRecvDir = std::move(dir);
    welcome.dragOut = deps.sessions->DragOutEnabled();
  }
  if (Error err = writer->WriteJSON(welcome)) {
    deps.logf("deskstream: %s: welcome: %v", peer->name, err);
    return;
  }
  s->ready = true;
  applyDeskCursorPolicy(*s);
  deps.user_logf("deskstream: session %d opened for %s (%dx%d %s)", s->id, peer->name, welcome.width,
                 welcome.height, welcome.codec);
  (void)conn->SetReadDeadline(Time());
  serveDeskCtl(ctx, deps, *s, reader);
}

void serveDeskCtl(const Context& ctx, const DeskCtlDeps& deps, deskSession& s, DeskLineReader& r) {
  while (!ctx.IsDone()) {
    Result<std::string> line = r.ReadLine();
    if (!line.ok()) {
      if (Is(line.error(), errDeskLineTooLong())) {
        deps.logf("deskstream: session %d: skipped oversized control line", s.id);
        continue;
      }
      if (!isDeskEOF(line.error())) deps.logf("deskstream: session %d: read: %v", s.id, line.error());
      return;
    }
    deskCtlEnvelope env;
    if (Error err = wire::Unmarshal(*line, &env)) {
      deps.logf("deskstream: session %d: malformed message: %v", s.id, err);
      continue;
    }
    if (!DispatchDeskCtl(deps, s, env.t, *line)) return;
  }
}

}  // namespace halvern::bridge
