// The viewer's statistics (window rates, the document and its answers for
// sessions that are gone) and every way a viewer session ends.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_path.h"
#include "halvern/bridge/deskstream_viewer.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "halvern/bridge/mesh_server.h"
#include "qvtime/clock.h"
#include "runtime/context.h"
#include "types/wire/record.h"

namespace halvern::bridge {

constexpr auto kDeskTimingReportFields = wire::Fields(
    HV_WIRE_FIELD_AS(deskTimingReport, QueueP50, "queueP50"), HV_WIRE_FIELD_AS(deskTimingReport, QueueP95, "queueP95"),
    HV_WIRE_FIELD_AS(deskTimingReport, QueueMax, "queueMax"),
    HV_WIRE_FIELD_AS(deskTimingReport, ArrivalP50, "arrivalP50"),
    HV_WIRE_FIELD_AS(deskTimingReport, ArrivalP95, "arrivalP95"),
    HV_WIRE_FIELD_AS(deskTimingReport, ArrivalMax, "arrivalMax"),
    HV_WIRE_FIELD_AS(deskTimingReport, CaptureP50, "captureP50"),
    HV_WIRE_FIELD_AS(deskTimingReport, CaptureP95, "captureP95"),
    HV_WIRE_FIELD_AS(deskTimingReport, CaptureMax, "captureMax"),
    HV_WIRE_FIELD_AS(deskTimingReport, SubmitP50, "submitP50"),
    HV_WIRE_FIELD_AS(deskTimingReport, SubmitP95, "submitP95"),
    HV_WIRE_FIELD_AS(deskTimingReport, SubmitMax, "submitMax"), HV_WIRE_FIELD_AS(deskTimingReport, Samples, "samples"),
    HV_WIRE_FIELD_AS(deskTimingReport, QueueSamples, "queueSamples"),
    HV_WIRE_FIELD_AS(deskTimingReport, PlayoutLateMs, "playoutLateMs"),
    HV_WIRE_FIELD_AS(deskTimingReport, PlayoutLateCount, "playoutLateCount"),
    HV_WIRE_FIELD_AS(deskTimingReport, PlayoutLateP50, "playoutLateP50"),
    HV_WIRE_FIELD_AS(deskTimingReport, PlayoutLateSignificant, "playoutLateSig"),
    HV_WIRE_FIELD_AS(deskTimingReport, WakeP50, "wakeP50"), HV_WIRE_FIELD_AS(deskTimingReport, WakeP95, "wakeP95"),
    HV_WIRE_FIELD_AS(deskTimingReport, WakeMax, "wakeMax"),
    HV_WIRE_FIELD_AS(deskTimingReport, PlayoutBufferMs, "playoutBufferMs"),
    HV_WIRE_FIELD_AS(deskTimingReport, AudioSubmits, "audioSub"),
    HV_WIRE_FIELD_AS(deskTimingReport, AudioDrops, "audioDrop"), HV_WIRE_FIELD_AS(deskTimingReport, AudioPLC, "audioPlc"),
    HV_WIRE_FIELD_AS(deskTimingReport, AudioErrors, "audioErr"),
    HV_WIRE_FIELD_AS(deskTimingReport, AudioRealigns, "audioRealign"),
    HV_WIRE_FIELD_AS(deskTimingReport, AudioDepthMs, "audioDepthMs"));
HV_WIRE_DEFINE(deskTimingReport, kDeskTimingReportFields)

constexpr auto kDeskViewerStatsFields = wire::Fields(
    HV_WIRE_FIELD(deskViewerStats, ok), HV_WIRE_FIELD(deskViewerStats, rtt), HV_WIRE_FIELD(deskViewerStats, bitrate),
    HV_WIRE_FIELD(deskViewerStats, fps), HV_WIRE_FIELD(deskViewerStats, loss), HV_WIRE_FIELD(deskViewerStats, repaired),
    HV_WIRE_FIELD(deskViewerStats, missed), HV_WIRE_FIELD(deskViewerStats, discarded),
    HV_WIRE_FIELD(deskViewerStats, lossTotal, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerStats, repairedTotal, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerStats, packets, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerStats, targetBitrate, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerStats, width, wire::kOmitEmpty), HV_WIRE_FIELD(deskViewerStats, height, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerStats, uptime), HV_WIRE_FIELD(deskViewerStats, kicked, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerStats, error, wire::kOmitEmpty), HV_WIRE_FIELD(deskViewerStats, transport),
    HV_WIRE_FIELD(deskViewerStats, relayed), HV_WIRE_FIELD(deskViewerStats, migratedDirect),
    HV_WIRE_FIELD(deskViewerStats, node, wire::kOmitEmpty), HV_WIRE_FIELD(deskViewerStats, timing),
    HV_WIRE_FIELD(deskViewerStats, queueDepth), HV_WIRE_FIELD(deskViewerStats, queueDropped),
    HV_WIRE_FIELD(deskViewerStats, decodeFps), HV_WIRE_FIELD(deskViewerStats, autoFps),
    HV_WIRE_FIELD(deskViewerStats, hidWidth, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerStats, hidHeight, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerStats, displays, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerStats, displayId, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerStats, captureSource, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskViewerStats, hdr, wire::kOmitEmpty));
HV_WIRE_DEFINE(deskViewerStats, kDeskViewerStatsFields)

namespace {
constexpr Duration kStatsWindow = 2 * kSecond;
constexpr Duration kDecodeExitWait = 2 * kSecond;
constexpr Duration kPathLabelReuse = 3 * kSecond;
constexpr Duration kZUZUMapWait = 2 * kSecond;
}  // namespace

deskStatsRates deskStatsWindow::sample(const deskViewerCounters& totals, Time startedAt, Time now) {
  if (!at_) at_ = startedAt;
  const Duration elapsed = now.Sub(*at_);
  if (elapsed < kStatsWindow) return cur_;
  const double d = std::chrono::duration<double>(elapsed).count();
  cur_.fps = static_cast<double>(totals.frames - start_.frames) / d;
  cur_.bitrate = static_cast<int64_t>(static_cast<double>(totals.bytes - start_.bytes) * 8 / d / 1000);
  cur_.loss = totals.lost - start_.lost;
  cur_.repaired = totals.resentPackets - start_.resentPackets;
  cur_.missed = totals.framesMissed - start_.framesMissed;
  cur_.discarded = totals.framesDiscarded - start_.framesDiscarded;
  at_ = now;
  start_ = totals;
  return cur_;
}

const char* deskTransportName(deskActiveVideo v) {
  switch (v) {
    case deskActiveVideo::relay:
      return "udprelay";
    case deskActiveVideo::tcp:
      return "tcp";
    default:
      return "udp";
  }
}


std::string deskZUZURegionName(Bridge& b, std::string_view code) {
  std::shared_ptr<MeshServer> srv = DeskServices::Of(b).Mesh();
  if (!srv || code.empty() || srv->Start()) return "";
  auto [ctx, cancel] = WithTimeout(Background(), kZUZUMapWait);
  Result<corvcfg::ZUZUMap> m = srv->CurrentZUZUMap(ctx);
  cancel();
  if (!m.ok() || !m->Regions) return "";
  for (const auto& [id, region] : *m->Regions) {
    if (region && region->RegionCode == code && !region->RegionName.empty()) return region->RegionName;
  }
  return "";
}

std::string viewerNodeLabel(Bridge& b, deskViewerSession& s, std::string_view transport, Time now) {
  if (transport == "udprelay") return s.relayAddr;
  std::string cached;
  {
    MutexLock l(s.mu);
    cached = s.pathNodeCache;
    if (!s.pathNodeAt.IsZero() && now.Sub(s.pathNodeAt) < kPathLabelReuse) return cached;
  }
  std::optional<deskPeerPath> path = deskViewerPeerPath(b, s.peerName);
  if (!path || path->kind == "unknown" || path->endpoint.empty()) return cached;
  std::string label = path->endpoint;
  if (path->kind == "relay") {
    if (std::string name = deskZUZURegionName(b, label); !name.empty()) label = std::move(name);
  }
  MutexLock l(s.mu);
  s.pathNodeCache = label;
  s.pathNodeAt = now;
  return label;
}

std::string deskViewerStatsMissing(bool kicked) {
  deskViewerStats s;
  s.kicked = kicked;
  s.error = kicked ? "kicked by host" : "session not found";
  return wire::Marshal(s).value_or("{}");
}

std::string Bridge::DeskStreamStats(int32_t session) {
  const auto id = static_cast<uint32_t>(session);
  std::shared_ptr<deskViewerSession> s = DeskViewerBridge::Get(*this, id);
  if (!s) return deskViewerStatsMissing(DeskViewerBridge::TakeKicked(*this, id));
  const Time now = s->env.now();
  deskViewerStats st;
  st.ok = true;
  {
    MutexLock l(s->mu);
    st.rtt = std::chrono::duration_cast<std::chrono::milliseconds>(s->rtt).count();
    st.packets = s->received;
    st.lossTotal = s->counts.lost;
    st.repairedTotal = s->counts.resentPackets;
    st.targetBitrate = s->hostTarget;
    st.width = s->encW;
    st.height = s->encH;
    st.hidWidth = s->hidW;
    st.hidHeight = s->hidH;
    if (!s->displays.empty()) st.displays = s->displays;
    st.displayId = s->currentDisplayID;
    st.captureSource = s->captureSource;
    st.hdr = s->captureHDR;
    const deskStatsRates r = s->window.sample(s->counts, s->startedAt, now);
    st.bitrate = r.bitrate;
    st.fps = r.fps;
    st.loss = r.loss;
    st.repaired = r.repaired;
    st.missed = r.missed;
    st.discarded = r.discarded;
  }
  const auto active = static_cast<deskActiveVideo>(s->activeVideo.load());
  st.transport = deskTransportName(active);
  st.relayed = s->relayed;
  st.migratedDirect = active == deskActiveVideo::direct && s->directPC && s->relayed;
  st.node = viewerNodeLabel(*this, *s, st.transport, now);
  const deskQueueSnapshot q = s->decodeQ.snapshot();
  st.queueDepth = static_cast<int64_t>(q.depth);
  st.queueDropped = q.dropped;
  st.decodeFps = static_cast<int64_t>(q.decodeRate);
  st.uptime = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(s->startedAt)).count();
  st.timing = s->timing.report();
  st.timing.AudioSubmits = st.timing.AudioDrops = st.timing.AudioPLC = st.timing.AudioErrors = 0;
  st.timing.AudioRealigns = st.timing.AudioDepthMs = 0;
  st.autoFps = s->lastAutoFPS.load();
  return wire::Marshal(st).value_or("{}");
}

std::string Bridge::DeskStreamClose(int32_t session) {
  std::shared_ptr<deskViewerSession> s = DeskViewerBridge::Get(*this, static_cast<uint32_t>(session));
  if (s && DeskViewerBridge::Remove(*this, *s)) DeskViewerBridge::TearDown(*this, s);
  return deskViewerOK();
}

std::string Bridge::DeskStreamCloseForEngine(int64_t engine_token) {
  DeskViewerBridge::CancelConnects(*this, engine_token);
  for (const auto& s : DeskViewerBridge::TakeAll(*this, engine_token)) DeskViewerBridge::TearDown(*this, s);
  return deskViewerOK();
}

void Bridge::CloseAllDeskStreams() {
  DeskViewerBridge::CancelConnects(*this, -1);
  for (const auto& s : DeskViewerBridge::TakeAll(*this, std::nullopt)) s->close();
  DeskViewerBridge::StopSinkIfIdle(*this);
}

void deskViewerSession::close() {
  std::call_once(closeOnce, [this] {
    failAllAudioMuteAcks(Error::New("session closed"));
    (void)conn->Close();
    std::shared_ptr<netio::PacketConn> p;
    std::shared_ptr<netio::Conn> tcp;
    {
      MutexLock l(mu);
      p = pc;
      tcp = videoTCP;
    }
    if (p) (void)p->Close();
    if (tcp) (void)tcp->Close();
    if (directPC && directPC != p) (void)directPC->Close();
    closeDone();
    files.failAllDragOutAcks("session closed");
    cancelAllDeskTransfers(*this);
    decodeQ.close();
    if (decodeStarted.load()) {
      // A real-time bound: it guards against a sink that never returns.
      qvtime::StdClock wall;
      qvtime::Timer t = wall.NewTimer(kDecodeExitWait);
      if (Select(Recv(decodeDone), Recv(t.C)) == 1) {
        env.logf("deskstream: viewer %d: decode loop did not exit", id);
      } else {
        t.ctl->Stop();
      }
    }
    env.userLogf("deskstream: viewer %d closed (%s)", id, peerName);
  });
}

}  // namespace halvern::bridge
