#include "halvern/bridge/deskstream_ctl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "net/netio/fd.h"
#include "types/wire/record.h"

namespace halvern::bridge {

constexpr auto kDeskCtlEnvelopeFields = wire::Fields(HV_WIRE_FIELD(deskCtlEnvelope, t));
HV_WIRE_DEFINE(deskCtlEnvelope, kDeskCtlEnvelopeFields)

constexpr auto kDeskCtlHelloFields = wire::Fields(
    HV_WIRE_FIELD(deskCtlHello, t), HV_WIRE_FIELD(deskCtlHello, videoPort),
    HV_WIRE_FIELD(deskCtlHello, maxFps, wire::kOmitEmpty), HV_WIRE_FIELD(deskCtlHello, codecs, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlHello, prefer, wire::kOmitEmpty), HV_WIRE_FIELD(deskCtlHello, localCursor, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlHello, delayProbe, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlHello, wantVideoTcp, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlHello, wantVideoRelay, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlHello, relayAddr, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlHello, relayTicket, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlHello, relayKey, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlHello, relayCapBps, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlHello, directMigrate, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlHello, wantAudio, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlHello, audioCodecs, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlHello, audioMuted, wire::kOmitEmpty), HV_WIRE_FIELD(deskCtlHello, viewOnly, wire::kOmitEmpty));
HV_WIRE_DEFINE(deskCtlHello, kDeskCtlHelloFields)

constexpr auto kDeskCtlWelcomeFields = wire::Fields(
    HV_WIRE_FIELD(deskCtlWelcome, t), HV_WIRE_FIELD(deskCtlWelcome, sessionId), HV_WIRE_FIELD(deskCtlWelcome, width),
    HV_WIRE_FIELD(deskCtlWelcome, height), HV_WIRE_FIELD(deskCtlWelcome, codec),
    HV_WIRE_FIELD(deskCtlWelcome, scaleFactor), HV_WIRE_FIELD(deskCtlWelcome, videoPort),
    HV_WIRE_FIELD(deskCtlWelcome, hidWidth, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlWelcome, hidHeight, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlWelcome, platform, wire::kOmitEmpty), HV_WIRE_FIELD(deskCtlWelcome, hostSvc, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlWelcome, twcc, wire::kOmitEmpty), HV_WIRE_FIELD(deskCtlWelcome, ltr, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlWelcome, videoTcp, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlWelcome, videoTcpPort, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlWelcome, videoRelay, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlWelcome, relaySealed, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlWelcome, audioSupported, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlWelcome, audioEnabled, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlWelcome, audioCodec, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlWelcome, audioSampleRate, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlWelcome, audioChannels, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlWelcome, displays, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlWelcome, displayId, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlWelcome, captureSource, wire::kOmitEmpty), HV_WIRE_FIELD(deskCtlWelcome, hdr, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlWelcome, fileRecv, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlWelcome, fileRecvDir, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlWelcome, dragOut, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlWelcome, viewOnly, wire::kOmitEmpty));
HV_WIRE_DEFINE(deskCtlWelcome, kDeskCtlWelcomeFields)

constexpr auto kDeskCtlPingFields = wire::Fields(HV_WIRE_FIELD(deskCtlPing, t), HV_WIRE_FIELD(deskCtlPing, id));
HV_WIRE_DEFINE(deskCtlPing, kDeskCtlPingFields)

constexpr auto kDeskCtlAudioMuteFields = wire::Fields(
    HV_WIRE_FIELD(deskCtlAudioMute, t), HV_WIRE_FIELD(deskCtlAudioMute, muted),
    HV_WIRE_FIELD(deskCtlAudioMute, id, wire::kOmitEmpty), HV_WIRE_FIELD(deskCtlAudioMute, ok, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlAudioMute, error, wire::kOmitEmpty));
HV_WIRE_DEFINE(deskCtlAudioMute, kDeskCtlAudioMuteFields)

namespace {

// The part of a ctl.bye a viewer reads.
struct deskCtlBye {
  std::string error;
};
constexpr auto kDeskCtlByeFields = wire::Fields(HV_WIRE_FIELD(deskCtlBye, error));
HV_WIRE_DEFINE(deskCtlBye, kDeskCtlByeFields)

constexpr Duration kDeskViewerHandshakeTimeout = std::chrono::seconds(10);
constexpr int kDeskMaxEarlyMessages = 16;

}  // namespace

int64_t DeskHelloFPS(const deskCtlHello& h) {
  if (h.maxFps < 1) return 30;
  return std::min<int64_t>(h.maxFps, 120);
}

std::string DeskByeLine(std::string_view error) {
  const std::map<std::string, std::string> bye{{"error", std::string(error)}, {"t", "ctl.bye"}};
  return wire::Marshal(bye).value_or("{}");
}

const Error& errDeskLineTooLong() {
  static const Error& e = *new Error(Error::New("control message exceeds buffer; skipped one line"));
  return e;
}

bool isDeskEOF(const Error& err) {
  if (!err) return false;
  if (Is(err, netio::ErrEOF()) || Is(err, netio::ErrClosed())) return true;
  if (const auto* os = As<netio::OSError>(err); os != nullptr && os->errno_value() == ECONNRESET) return true;
  const std::string msg = err.Message();
  return msg.find("EOF") != std::string::npos || msg.find("connection reset") != std::string::npos ||
         msg.find("use of closed") != std::string::npos;
}

// ---- DeskLineReader ----

DeskLineReader::DeskLineReader(std::shared_ptr<netio::Conn> conn, size_t buffer)
    : conn_(std::move(conn)), buf_(buffer) {}

Error DeskLineReader::Fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  Result<size_t> n = conn_->Read(std::span<uint8_t>(buf_).subspan(end_));
  if (!n.ok()) return n.error();
  end_ += *n;
  return {};
}

Result<std::string> DeskLineReader::ReadLine() {
  size_t scanned = 0;  // bytes of the buffered part known to hold no line feed
  for (;;) {
    const uint8_t* begin = buf_.data() + start_;
    const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(begin + scanned, '\n', end_ - start_ - scanned));
    if (lf != nullptr) {
      const size_t len = static_cast<size_t>(lf - begin) + 1;
      start_ += len;
      if (len > kDeskMaxLine) return errDeskLineTooLong();
      std::string line(reinterpret_cast<const char*>(begin), len);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      return line;
    }
    scanned = end_ - start_;
    if (scanned == buf_.size()) break;
    if (Error err = Fill()) {
      start_ = end_ = 0;  // a partial line before the error is dropped
      return err;
    }
  }
  // The buffer is full without a line feed: discard buffer-fuls until one
  // arrives, unless the peer has clearly lost the framing.
  size_t discarded = 0;
  for (;;) {
    discarded += buf_.size();
    start_ = end_ = 0;
    if (discarded >= kDeskDesyncLimit) {
      return Errorf("control stream desynced: no newline within %d bytes", discarded);
    }
    while (end_ < buf_.size()) {
      const size_t before = end_;
      if (Error err = Fill()) {
        start_ = end_ = 0;
        return err;
      }
      const void* lf = std::memchr(buf_.data() + before, '\n', end_ - before);
      if (lf != nullptr) {
        start_ = static_cast<size_t>(static_cast<const uint8_t*>(lf) - buf_.data()) + 1;
        return errDeskLineTooLong();
      }
    }
  }
}

// ---- DeskCtlWriter ----

Error DeskCtlWriter::WriteLocked(std::string json) {
  json.push_back('\n');
  Result<size_t> n = conn_->Write(json);
  return n.ok() ? Error() : n.error();
}

Error DeskCtlWriter::Write(std::string json) {
  MutexLock l(mu_);
  return WriteLocked(std::move(json));
}

Error DeskCtlWriter::WriteTimed(std::string json, Duration timeout) {
  MutexLock l(mu_);
  (void)conn_->SetWriteDeadline(Time::Now().Add(timeout));
  Error err = WriteLocked(std::move(json));
  (void)conn_->SetWriteDeadline(Time());
  return err;
}

// ---- the hello as the host reads it ----

Result<deskCtlHello> readDeskHello(DeskLineReader& r) {
  HV_ASSIGN_OR_RETURN(std::string line, r.ReadLine());
  deskCtlEnvelope env;
  if (Error err = wire::Unmarshal(line, &env)) return Errorf("malformed hello: %w", err);
  if (env.t != "ctl.hello") return Errorf("expected %s as first message, got %q", "ctl.hello", env.t);
  deskCtlHello hello;
  if (Error err = wire::Unmarshal(line, &hello)) return Errorf("malformed hello: %w", err);
  if (hello.videoPort < 1 || hello.videoPort > 65535) {
    return Errorf("hello: videoPort %d out of range", hello.videoPort);
  }
  return hello;
}

// ---- viewer side ----

Result<DeskViewerWelcome> DeskViewerHandshake(DeskCtlWriter& w, DeskLineReader& r, const deskCtlHello& hello,
                                              const logger::Logf& logf) {
  HV_ASSIGN_OR_RETURN(std::string json, wire::Marshal(hello));
  if (Error err = w.WriteTimed(std::move(json), kDeskViewerHandshakeTimeout)) return Errorf("hello: %w", err);
  (void)w.conn().SetReadDeadline(Time::Now().Add(kDeskViewerHandshakeTimeout));
  int early = 0;
  for (;;) {
    Result<std::string> line = r.ReadLine();
    if (!line.ok()) return Errorf("welcome: %w", line.error());
    deskCtlEnvelope env;
    if (Error err = wire::Unmarshal(*line, &env)) return Errorf("welcome: malformed: %w", err);
    if (env.t == "ctl.bye") {
      deskCtlBye bye;
      (void)wire::Unmarshal(*line, &bye);
      if (bye.error == "kicked") return DeskViewerWelcome{.kicked = true};
      return Errorf("host rejected session: %s", bye.error.empty() ? "ctl.bye" : bye.error);
    }
    if (env.t == "ctl.welcome") {
      DeskViewerWelcome out;
      if (Error err = wire::Unmarshal(*line, &out.welcome)) return Errorf("welcome: malformed: %w", err);
      const deskCtlWelcome& wel = out.welcome;
      if (wel.width <= 0 || wel.height <= 0 || wel.codec.empty()) {
        return Errorf("host reported unusable geometry %dx%d codec %q", wel.width, wel.height, wel.codec);
      }
      return out;
    }
    if (++early > kDeskMaxEarlyMessages) return Errorf("welcome: %d non-welcome messages before handshake", early);
    logf("deskstream: skipping %q that arrived ahead of the welcome", env.t);
  }
}

}  // namespace halvern::bridge
