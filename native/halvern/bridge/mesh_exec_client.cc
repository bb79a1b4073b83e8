// The remote shell client: terminals on other nodes for the app host,
// which polls them. A resumable terminal that loses its connection turns
// "disconnected" and keeps its cursor, so that the caller can reopen its
// token and have the host replay exactly what was missed.
#include "halvern/bridge/mesh_exec_client.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "halvern/bridge/mesh_exec.h"
#include "halvern/bridge/mesh_exec_terminal.h"
#include "net/netio/conn.h"
#include "platform/ssh/client.h"
#include "platform/ssh/client_session.h"
#include "platform/ssh/messages.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "types/wire/codec.h"
#include "types/wire/record.h"

namespace halvern::bridge {

namespace {

constexpr int32_t kMeshClientTimeoutMs = 15000;

struct MeshExecOpenOptions {
  std::string host;
  int32_t cols = 0;
  int32_t rows = 0;
  int32_t timeoutMs = 0;
  std::string displayName;
  std::string resumeToken;
  int64_t after = 0;
  bool restore = false;
};
constexpr auto kMeshExecOpenOptionsFields = wire::Fields(
    HV_WIRE_FIELD(MeshExecOpenOptions, host), HV_WIRE_FIELD(MeshExecOpenOptions, cols), HV_WIRE_FIELD(MeshExecOpenOptions, rows),
    HV_WIRE_FIELD(MeshExecOpenOptions, timeoutMs), HV_WIRE_FIELD(MeshExecOpenOptions, displayName),
    HV_WIRE_FIELD(MeshExecOpenOptions, resumeToken), HV_WIRE_FIELD(MeshExecOpenOptions, after), HV_WIRE_FIELD(MeshExecOpenOptions, restore));

struct MeshExecOpenResult {
  bool ok = false;
  int64_t sessionID = 0;
  int64_t protocol = 0;
  bool resumable = false;
  bool resumed = false;
  bool reset = false;
  bool replayTruncated = false;
  int64_t startCursor = 0;
  std::string error;
};
constexpr auto kMeshExecOpenResultFields = wire::Fields(
    HV_WIRE_FIELD(MeshExecOpenResult, ok), HV_WIRE_FIELD(MeshExecOpenResult, sessionID, wire::kOmitZero),
    HV_WIRE_FIELD(MeshExecOpenResult, protocol, wire::kOmitZero), HV_WIRE_FIELD(MeshExecOpenResult, resumable, wire::kOmitZero),
    HV_WIRE_FIELD(MeshExecOpenResult, resumed, wire::kOmitZero), HV_WIRE_FIELD(MeshExecOpenResult, reset, wire::kOmitZero),
    HV_WIRE_FIELD(MeshExecOpenResult, replayTruncated, wire::kOmitZero),
    HV_WIRE_FIELD(MeshExecOpenResult, startCursor, wire::kOmitZero), HV_WIRE_FIELD(MeshExecOpenResult, error, wire::kOmitEmpty));

struct MeshExecReadResult {
  bool eof = false;
  std::string status;
  int64_t cursor = 0;
  std::string error;
  std::vector<uint8_t> data;
};
constexpr auto kMeshExecReadResultFields =
    wire::Fields(HV_WIRE_FIELD(MeshExecReadResult, eof), HV_WIRE_FIELD(MeshExecReadResult, status), HV_WIRE_FIELD(MeshExecReadResult, cursor),
                 HV_WIRE_FIELD(MeshExecReadResult, error, wire::kOmitEmpty), HV_WIRE_FIELD(MeshExecReadResult, data, wire::kOmitEmpty));

struct MeshExecBasicResult {
  bool ok = false;
  std::string error;
};
constexpr auto kMeshExecBasicResultFields =
    wire::Fields(HV_WIRE_FIELD(MeshExecBasicResult, ok), HV_WIRE_FIELD(MeshExecBasicResult, error, wire::kOmitEmpty));

HV_WIRE_DEFINE(MeshExecOpenOptions, kMeshExecOpenOptionsFields)
HV_WIRE_DEFINE(MeshExecOpenResult, kMeshExecOpenResultFields)
HV_WIRE_DEFINE(MeshExecReadResult, kMeshExecReadResultFields)
HV_WIRE_DEFINE(MeshExecBasicResult, kMeshExecBasicResultFields)

}  // namespace

namespace {

std::string MeshExecOpenFailure(std::string error) {
  return wire::Marshal(MeshExecOpenResult{.ok = false, .error = std::move(error)}).value();
}

std::string MeshExecBasicResultDoc(const Error& err) {
  return wire::Marshal(MeshExecBasicResult{.ok = !err, .error = err ? err.Message() : ""}).value();
}

// Standard base64 with padding, strictly.
Result<std::vector<uint8_t>> DecodeMeshExecBase64(std::string_view s) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  if (s.size() % 4 != 0) return Errorf("illegal base64 data at input byte %d", s.size() - s.size() % 4);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = s[i + k];
      const bool last_quad = i + 4 == s.size();
      if (c == '=' && last_quad && k >= 2 && (k == 3 || s[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = value(c);
      if (v[k] < 0 || pad > 0) return Errorf("illegal base64 data at input byte %d", i + k);
    }
    const uint32_t q = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(q >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(q >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(q));
  }
  return out;
}

ssh::PtyRequest MeshClientPty(uint32_t cols, uint32_t rows) {
  ssh::PtyRequest p;
  p.term = "xterm-256color";
  p.size = {.cols = cols, .rows = rows, .width_px = cols * 8, .height_px = rows * 8};
  // ECHO on, ECHOCTL off, 14400 baud both ways.
  p.modes = {{53, 1}, {60, 0}, {128, 14400}, {129, 14400}};
  return p;
}

}  // namespace

// What a dial and handshake give the caller: the connection, its client
// and a session, closed together when dropped before being taken.
struct MeshExecDialled {
  std::shared_ptr<netio::Conn> conn;
  std::unique_ptr<ssh::Client> client;
  std::unique_ptr<ssh::ClientSession> session;
  ~MeshExecDialled() {
    if (conn) (void)conn->Close();
    if (session) (void)session->Close();
    if (client) client->Close();
  }
};

namespace {

// The SSH handshake on a dialled connection, under limit.
Error HandshakeMeshExec(MeshExecDialled& d, std::shared_ptr<netio::Conn> conn, Duration limit) {
  d.conn = std::move(conn);
  ssh::ClientHandshakeConfig cfg;
  cfg.user = std::string(kMeshExecUser);
  // The mesh connection that was dialled is the host's identity.
  cfg.check_host_key = [](const netio::Addr&, ssh::ByteView) { return Error(); };
  cfg.timeout = limit;
  Result<std::unique_ptr<ssh::Client>> cl = ssh::NewClient(d.conn, cfg);
  if (!cl.ok()) return cl.error();
  d.client = std::move(*cl);
  return Error();
}

// Whether the host keeps resumable terminals.
bool HostResumes(ssh::Client& client) {
  Result<ssh::GlobalReply> reply = client.SendRequest(kMeshExecCapabilityRequest, true);
  if (!reply.ok() || !reply->ok) return false;
  Result<MeshExecCapability> cap = DecodeMeshExecCapability(
      std::string_view(reinterpret_cast<const char*>(reply->payload.data()), reply->payload.size()));
  return cap.ok() && cap->v == 1 && cap->persistent;
}

// What the shell of a new terminal is asked for; a token only when the
// host resumes terminals.
struct MeshShellRequest {
  std::string display_name;
  std::string token;
  int64_t after = 0;
  bool restore = false;
  uint32_t cols = 0, rows = 0;
};

// Starts the shell on s; a resumable terminal's hello comes from control.
Result<MeshExecAttachedHello> StartMeshShell(ssh::ClientSession& s, const MeshShellRequest& req,
                                             MeshExecLineReader& control) {
  if (!req.display_name.empty()) {
    (void)s.Setenv("HOSTNAME", req.display_name);
    (void)s.Setenv("HOST", req.display_name);
  }
  if (!req.token.empty()) {
    const std::string attach =
        EncodeMeshExecAttachRequest({.v = 1, .token = req.token, .after = req.after, .restore = req.restore});
    if (Error err = s.Setenv(kMeshExecSessionEnv, attach)) return Error::New("resume request: " + err.Message());
  }
  if (Error err = s.RequestPty(MeshClientPty(req.cols, req.rows))) return Error::New("pty: " + err.Message());
  if (Error err = s.Shell()) return Error::New("shell: " + err.Message());
  if (req.token.empty()) return MeshExecAttachedHello{};
  Result<std::string> line = control.ReadLine();
  if (!line.ok()) return Error::New("resume handshake: " + line.error().Message());
  return ParseMeshExecHello(*line);
}

}  // namespace

Result<std::shared_ptr<netio::Conn>> MeshExecTerminals::dial(const std::string& host, Duration limit) {
  std::shared_ptr<MeshServer> srv = services_.CurrentServer();
  if (!srv) return Error::New("tunnel not running");
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  Result<std::shared_ptr<netio::Conn>> c = srv->Dial(ctx, "tcp", ResolveMeshExecHost(host));
  cancel();
  if (!c.ok()) return Errorf("dial: %w", c.error());
  const Time deadline = Time::Now().Add(limit);
  (void)(*c)->SetReadDeadline(deadline);
  (void)(*c)->SetWriteDeadline(deadline);
  return *c;
}

std::string MeshExecTerminals::Open(const std::string& host, int32_t cols, int32_t rows, int32_t timeout_ms,
                                 const std::string& display_name) {
  return open(host, cols, rows, timeout_ms, display_name, "", 0, false);
}

std::string MeshExecTerminals::OpenV2(const std::string& options) {
  MeshExecOpenOptions o;
  if (Error err = wire::Unmarshal(options, &o)) return MeshExecOpenFailure("invalid options: " + err.Message());
  if (!o.resumeToken.empty() && !ValidMeshExecResumeToken(o.resumeToken)) return MeshExecOpenFailure("invalid resume token");
  if (o.after < 0) return MeshExecOpenFailure("invalid replay cursor");
  return open(o.host, o.cols, o.rows, o.timeoutMs, o.displayName, o.resumeToken, o.after, o.restore);
}

std::string MeshExecTerminals::open(const std::string& host_in, int32_t cols, int32_t rows, int32_t timeout_ms,
                                    const std::string& display_name, const std::string& token, int64_t after,
                                    bool restore) {
  const std::string host(ascii::TrimSpace(host_in));
  if (host.empty()) return MeshExecOpenFailure("host is required");
  const Duration limit = std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : kMeshClientTimeoutMs);
  auto d = std::make_unique<MeshExecDialled>();
  {
    Result<std::shared_ptr<netio::Conn>> conn = dial(host, limit);
    if (!conn.ok()) return MeshExecOpenFailure(conn.error().Message());
    if (Error err = HandshakeMeshExec(*d, *conn, limit)) return MeshExecOpenFailure("mesh-exec handshake: " + err.Message());
  }
  const bool resumable = !token.empty() && HostResumes(*d->client);
  {
    Result<std::unique_ptr<ssh::ClientSession>> s = d->client->NewSession();
    if (!s.ok()) return MeshExecOpenFailure("session: " + s.error().Message());
    d->session = std::move(*s);
  }
  ssh::ClientSession& s = *d->session;
  // The reader keeps its buffer: bytes after the hello may be in it.
  auto control = std::make_shared<MeshExecLineReader>([&s](std::span<uint8_t> b) { return s.ReadStderr(b); });
  const MeshShellRequest req{.display_name = display_name,
                             .token = resumable ? token : "",
                             .after = after,
                             .restore = restore,
                             .cols = cols > 0 ? static_cast<uint32_t>(cols) : 80,
                             .rows = rows > 0 ? static_cast<uint32_t>(rows) : 24};
  Result<MeshExecAttachedHello> hello = StartMeshShell(s, req, *control);
  if (!hello.ok()) return MeshExecOpenFailure(hello.error().Message());
  (void)d->conn->SetReadDeadline(Time());
  (void)d->conn->SetWriteDeadline(Time());
  return attach(host, req.token, std::move(d), *hello, std::move(control));
}

std::string MeshExecTerminals::attach(const std::string& host, const std::string& token,
                                      std::unique_ptr<MeshExecDialled> d, const MeshExecAttachedHello& hello,
                                      std::shared_ptr<MeshExecLineReader> control) {
  auto att = std::make_shared<MeshClientAttachment>();
  att->conn = std::move(d->conn);
  att->client = std::move(d->client);
  att->session = std::move(d->session);
  auto ms = std::make_shared<MeshClientTerminal>();
  ms->id = ++seq_;
  ms->host = host;
  ms->resume_token = token;
  {
    MutexLock l(ms->mu);
    ms->attachment = att;
    ms->cursor = ms->resumable() ? hello.from : 0;
  }
  {
    MutexLock l(mu_);
    terminals_[ms->id] = ms;
  }
  if (Error err = services_.Tasks()->TryGo("mesh-exec-attach", [clock = services_.Clock(), ms, att, control] {
        RunMeshClientAttachment(clock, ms, att, control);
      })) {
    (void)ms->FailCurrent(att, err.Message());
    att->done.Close();
  } else if (Error kerr = services_.Tasks()->TryGo("mesh-exec-keepalive", [clock = services_.Clock(), ms, att] {
               KeepaliveMeshClientAttachment(clock, ms, att);
             })) {
    (void)ms->FailCurrent(att, kerr.Message());
  }
  MeshExecOpenResult res{.ok = true, .sessionID = ms->id};
  if (ms->resumable()) {
    res.protocol = 1;
    res.resumable = true;
    res.resumed = hello.resumed;
    res.reset = hello.reset;
    res.replayTruncated = hello.truncated;
    res.startCursor = hello.from;
  }
  return wire::Marshal(res).value();
}

std::shared_ptr<MeshClientTerminal> MeshExecTerminals::terminal(int32_t id) {
  MutexLock l(mu_);
  auto it = terminals_.find(id);
  return it == terminals_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<MeshClientAttachment>> MeshExecTerminals::attached(int32_t id,
                                                                                   std::shared_ptr<MeshClientTerminal>* ms) {
  *ms = terminal(id);
  if (!*ms) return Error::New("session not found");
  MutexLock l((*ms)->mu);
  if (!(*ms)->attachment || (*ms)->status != "attached") return Error::New("terminal is reconnecting");
  return (*ms)->attachment;
}

std::string MeshExecTerminals::Write(int32_t session_id, const std::string& data) {
  std::shared_ptr<MeshClientTerminal> ms = terminal(session_id);
  if (!ms) return MeshExecBasicResultDoc(Error::New("session not found"));
  Result<std::vector<uint8_t>> bytes = DecodeMeshExecBase64(data);
  if (!bytes.ok()) return MeshExecBasicResultDoc(Errorf("bad base64: %w", bytes.error()));
  Result<std::shared_ptr<MeshClientAttachment>> att = attached(session_id, &ms);
  if (!att.ok()) return MeshExecBasicResultDoc(att.error());
  if (Error err = (*att)->session->Write(ssh::ByteView(*bytes))) {
    (void)ms->FailCurrent(*att, err.Message());
    return MeshExecBasicResultDoc(err);
  }
  return MeshExecBasicResultDoc({});
}

std::string MeshExecTerminals::Resize(int32_t session_id, int32_t cols, int32_t rows) {
  std::shared_ptr<MeshClientTerminal> ms;
  Result<std::shared_ptr<MeshClientAttachment>> att = attached(session_id, &ms);
  if (!att.ok()) return MeshExecBasicResultDoc(att.error());
  const uint32_t c = static_cast<uint32_t>(std::max(cols, 0)), r = static_cast<uint32_t>(std::max(rows, 0));
  if (Error err = (*att)->session->WindowChange({.cols = c, .rows = r, .width_px = c * 8, .height_px = r * 8})) {
    (void)ms->FailCurrent(*att, err.Message());
    return MeshExecBasicResultDoc(err);
  }
  return MeshExecBasicResultDoc({});
}

std::string MeshExecTerminals::Read(int32_t session_id) {
  std::shared_ptr<MeshClientTerminal> ms = terminal(session_id);
  if (!ms) return R"({"eof":true,"status":"not_found","error":"session not found"})";
  MeshExecReadResult r;
  {
    MutexLock l(ms->mu);
    r.data.assign(ms->buf.begin(), ms->buf.end());
    ms->buf.clear();
    r.status = ms->status;
    r.eof = r.status == "exited" || r.status == "terminated" || r.status == "superseded";
    r.cursor = ms->cursor;
    r.error = ms->err;
  }
  return wire::Marshal(r).value();
}

std::string MeshExecTerminals::Close(int32_t session_id) {
  std::shared_ptr<MeshClientTerminal> ms;
  {
    MutexLock l(mu_);
    if (auto it = terminals_.find(session_id); it != terminals_.end()) {
      ms = std::move(it->second);
      terminals_.erase(it);
    }
  }
  if (ms) ms->MarkTerminated();
  return R"({"ok":true})";
}

void MeshExecTerminals::CloseAll() {
  std::map<int32_t, std::shared_ptr<MeshClientTerminal>> all;
  {
    MutexLock l(mu_);
    all = std::exchange(terminals_, {});
  }
  for (const auto& e : all) e.second->MarkTerminated();
}

std::string MeshExecTerminals::Terminate(const std::string& options) {
  MeshExecOpenOptions o;
  if (Error err = wire::Unmarshal(options, &o)) return MeshExecBasicResultDoc(err);
  if (!ValidMeshExecResumeToken(o.resumeToken)) return MeshExecBasicResultDoc(Error::New("invalid resume token"));
  const std::string host(ascii::TrimSpace(o.host));
  if (host.empty()) return MeshExecBasicResultDoc(Error::New("host is required"));
  const Duration limit = std::chrono::milliseconds(o.timeoutMs >= 1 ? o.timeoutMs : kMeshClientTimeoutMs);
  MeshExecDialled d;
  {
    Result<std::shared_ptr<netio::Conn>> conn = dial(host, limit);
    if (!conn.ok()) return MeshExecBasicResultDoc(conn.error());
    if (Error err = HandshakeMeshExec(d, *conn, limit)) return MeshExecBasicResultDoc(err);
  }
  Result<std::unique_ptr<ssh::ClientSession>> s = d.client->NewSession();
  if (!s.ok()) return MeshExecBasicResultDoc(s.error());
  d.session = std::move(*s);
  if (Error err = d.session->Setenv(kMeshExecTerminateEnv,
                                    EncodeMeshExecTerminateRequest({.v = 1, .token = o.resumeToken}))) {
    return MeshExecBasicResultDoc(err);
  }
  if (Error err = d.session->Start(kMeshExecTerminateMarker)) return MeshExecBasicResultDoc(err);
  MeshExecLineReader control([&d](std::span<uint8_t> b) { return d.session->ReadStderr(b); });
  Result<std::string> line = control.ReadLine();
  if (!line.ok()) return MeshExecBasicResultDoc(line.error());
  Result<MeshExecTerminateResponse> resp = DecodeMeshExecTerminateResponse(*line);
  if (!resp.ok()) return MeshExecBasicResultDoc(Error::New("invalid termination response"));
  if (!resp->ok) return MeshExecBasicResultDoc(Error::New(resp->error.empty() ? "termination failed" : resp->error));
  (void)d.session->Wait();
  std::vector<std::shared_ptr<MeshClientTerminal>> ended;
  {
    MutexLock l(mu_);
    for (const auto& e : terminals_) {
      if (e.second->host == host && e.second->resume_token == o.resumeToken) ended.push_back(e.second);
    }
  }
  for (const auto& ms : ended) ms->MarkTerminated();
  return MeshExecBasicResultDoc({});
}

}  // namespace halvern::bridge
