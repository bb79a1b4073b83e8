/*
 * Translates HTTP requests into calls on the corvdrop extension and its manager, and decodes a
 * stream of block checksums. The local handlers check the caller's permission first, then look up
 * the extension. The peer handler serves three requests on one prefix: GET without a name lists
 * partial files, GET with a name streams checksums of a partial file, and PUT stores data from a
 * given offset. That checksum stream is JSON values separated by newlines, a form that
 * hashStreamDecoder can read back.
 */
#include "feature/corvdrop/handlers.h"

#include <charconv>

#include "base/sprintf.h"
#include "ipn/peerapi/backend.h"
#include "net/netio/conn.h"
#include "types/wire/json.h"
#include "util/clientmetric/clientmetric.h"
#include "util/httphdr/httphdr.h"

namespace halvern::corvdrop {
namespace {

clientmetric::Metric* metricPeerAPIPut() {
  static clientmetric::Metric* m = clientmetric::NewCounter("peerapi_put");
  return m;
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::shared_ptr<Extension> localExt(localapi::Handler& h) {
  localapi::Backend* b = h.LocalBackend();
  if (!b) return nullptr;
  // Null when the extension is not registered, just as when there is no backend; callers check for
  // it and answer 500.
  return std::dynamic_pointer_cast<Extension>(b->FindExtension(std::type_index(typeid(Extension))));
}

// A list as JSON; null when absent.
template <typename T>
std::string jsonList(const std::optional<std::vector<T>>& v) {
  if (!v) return "null";
  Result<std::string> s = wire::Marshal(*v);
  return s.ok() ? *s : "null";
}

Duration roundTenth(Duration d) {
  const int64_t tenth = 100'000'000;
  // Rounds to the nearest 0.1 s by adding half a step before the division cuts: 1.26 s becomes
  // 1.31 s and then 1.3 s.
  return Duration((d.count() + tenth / 2) / tenth * tenth);
}

std::string sizeClass(int64_t n) {
  if (n <= 1024) return "<=1KB";
  if (n <= 1 << 20) return "<=1MB";
  // The shift rounds down, so 5,000,000 bytes show as "~4MB".
  return Sprintf("~%dMB", n >> 20);
}

}  // namespace

void serveFiles(localapi::Handler& h, httpapi::ResponseWriter& w, const httpapi::Request& r) {
  // Checked before the method is known, so listing and downloading need write permission too.
  if (!h.PermitWrite) return httpapi::Error(w, "file access denied", 403);
  auto ext = localExt(h);
  if (!ext) return httpapi::Error(w, "misconfigured corvdrop extension", 500);
  constexpr std::string_view kPrefix = "/localapi/v0/files/";
  if (!hasPrefix(r.path, kPrefix)) return httpapi::Error(w, "misconfigured", 500);
  const std::string_view suffix = std::string_view(r.path).substr(kPrefix.size());
  if (suffix.empty()) {
    if (r.method != "GET") return httpapi::Error(w, "want GET to list files", 400);
    std::optional<std::vector<WaitingFile>> wfs;
    const std::string waitsec = r.FormValue("waitsec");
    if (waitsec.empty() || waitsec == "0") {
      auto res = ext->WaitingFiles();
      if (!res.ok()) return httpapi::Error(w, res.error().Message(), 500);
      // wfs stays unset for an empty result, and the answer is then "null" and not "[]".
      if (!res->empty()) wfs = std::move(*res);
    } else {
      int64_t secs = 0;
      const char* b = waitsec.data();
      const char* e = b + waitsec.size();
      // from_chars accepts a minus sign but no plus, so a plus is skipped by hand. A lone "+"
      // leaves nothing to parse and is refused.
      if (*b == '+') b++;
      auto [ptr, ec] = std::from_chars(b, e, secs);
      if (ec != std::errc() || ptr != e || b == e) return httpapi::Error(w, "invalid waitsec", 400);
      // Limits the wait to 9223372036 seconds either way, so that the product with kSecond below
      // fits in 64 bits of nanoseconds.
      const int64_t maxSecs = INT64_MAX / 1'000'000'000;
      if (secs > maxSecs) secs = maxSecs;
      if (secs < -maxSecs) secs = -maxSecs;
      auto [ctx, cancel] = WithTimeout(r.ctx, secs * kSecond);
      auto res = ext->AwaitWaitingFiles(ctx);
      cancel();
      if (!res.ok() && !ctx.Err()) return httpapi::Error(w, res.error().Message(), 500);
      if (res.ok() && !res->empty()) wfs = std::move(*res);
    }
    w.Header().Set("Content-Type", "application/json");
    w.Write(jsonList(wfs) + "\n");
    return;
  }
  auto name = httpapi::PathUnescape(suffix);
  if (!name.ok()) return httpapi::Error(w, "bad filename", 400);
  if (r.method == "DELETE") {
    auto m = ext->manager();
    Error err = m ? m->DeleteFile(*name) : ErrNoCorvdrop();
    if (err) return httpapi::Error(w, err.Message(), 500);
    w.WriteHeader(204);
    return;
  }
  auto f = ext->OpenFile(*name);
  if (!f.ok()) return httpapi::Error(w, f.error().Message(), 500);
  // The length goes out before the data, so a client can notice a download that ends early.
  w.Header().Set("Content-Length", std::to_string(f->size));
  w.Header().Set("Content-Type", "application/octet-stream");
  w.WriteHeader(200);
  std::vector<uint8_t> buf(kBlockSize);
  for (;;) {
    Result<size_t> n = f->file->Read(buf);
    // The 200 status has been sent by now, so a read error can only end the body.
    if (!n.ok() || *n == 0) break;
    w.Write(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
  }
  (void)f->file->Close();
}

void serveFileTargets(localapi::Handler& h, httpapi::ResponseWriter& w, const httpapi::Request& r) {
  if (!h.PermitRead) return httpapi::Error(w, "access denied", 403);
  if (r.method != "GET") return httpapi::Error(w, "want GET to list targets", 400);
  auto ext = localExt(h);
  if (!ext) return httpapi::Error(w, "misconfigured corvdrop extension", 500);
  auto targets = ext->FileTargets();
  if (!targets.ok()) return localapi::WriteErrorJSON(w, targets.error());
  // Encoded before anything is written, so a failure can still be answered as an error.
  Result<std::string> body = wire::Marshal(*targets);
  if (!body.ok()) return localapi::WriteErrorJSON(w, body.error());
  w.Header().Set("Content-Type", "application/json");
  w.Write(*body + "\n");
}

bool canPutFile(const peerapi::PeerAPIHandler& h) {
  const corvcfg::NodeView peer = h.Peer();
  // This refusal comes first and holds even for a peer that the checks below would accept.
  if (peer.Valid() && peer->UnsignedPeerAPIOnly) return false;
  // Passes without the capability; any other peer must hold it.
  if (h.IsSelfUntagged()) return true;
  const corvcfg::PeerCapMap caps = h.PeerCaps();
  return caps.count(corvcfg::peercap::Cap(capFileSend())) > 0;
}

void handlePeerPut(peerapi::PeerAPIHandler& h, httpapi::ResponseWriter& w, const httpapi::Request& r) {
  auto ext = peerapi::GetExt<Extension>(h.LocalBackend());
  if (!ext) return httpapi::Error(w, "miswired", 500);
  handlePeerPutWithBackend(h, *ext, w, r);
}

void handlePeerPutWithBackend(peerapi::PeerAPIHandler& h, Extension& ext, httpapi::ResponseWriter& w,
                              const httpapi::Request& r) {
  // Counted before the checks, so refused uploads are included.
  if (r.method == "PUT") metricPeerAPIPut()->Add(1);
  auto m = ext.manager();
  if (!m) {
    h.Logf()("corvdrop: no corvdrop manager");
    return httpapi::Error(w, "failed to get corvdrop manager", 500);
  }
  if (!canPutFile(h) || !ext.hasCapFileSharing()) return httpapi::Error(w, ErrNoCorvdrop().Message(), 403);
  constexpr std::string_view kPrefix = "/v0/put/";
  if (!hasPrefix(r.path, kPrefix)) return httpapi::Error(w, "misconfigured internals", 403);
  const std::string_view rawName = std::string_view(r.path).substr(kPrefix.size());
  auto name = httpapi::PathUnescape(rawName);
  if (!name.ok()) return httpapi::Error(w, ErrInvalidFileName().Message(), 400);
  const corvcfg::NodeView peer = h.Peer();
  const std::string id = peer.Valid() ? peer->StableID.str() : std::string();
  if (r.method == "GET") {
    if (rawName.empty()) {
      auto names = m->PartialFiles(id);
      if (!names.ok()) return httpapi::Error(w, names.error().Message(), 500);
      std::optional<std::vector<std::string>> list;
      if (!names->empty()) list = std::move(*names);
      w.Header().Set("Content-Type", "application/json");
      w.Write(jsonList(list) + "\n");
      return;
    }
    auto hp = m->HashPartialFile(id, *name);
    if (!hp.ok()) return httpapi::Error(w, hp.error().Message(), 500);
    // These refer into hp, which must outlive the loop. Each way out from here has to call close.
    auto& [next, close] = *hp;
    for (;;) {
      auto cs = next();
      if (!cs.ok()) {
        h.Logf()("HashPartialFile.next error: %v", cs.error());
        close();
        return httpapi::Error(w, cs.error().Message(), 500);
      }
      // An empty optional marks the end of the checksums.
      if (!*cs) break;
      Result<std::string> line = wire::Marshal(**cs);
      if (!line.ok()) {
        h.Logf()("json.Encoder.Encode error: %v", line.error());
        close();
        return httpapi::Error(w, line.error().Message(), 500);
      }
      w.Write(*line + "\n");
    }
    close();
    if (auto* f = w.flusher()) (void)f->Flush();
    return;
  }
  if (r.method != "PUT") return httpapi::Error(w, "expected method GET or PUT", 405);
  const Time start = ext.Clock().Now();
  int64_t offset = 0;
  if (r.header.Has("Range")) {
    auto [ranges, ok] = httphdr::ParseRange(r.header.Get("Range"));
    // Only a single range with Length 0 is accepted, and its Start becomes the resume offset.
    // Without the header the file is written from 0.
    if (!ok || ranges.size() != 1 || ranges[0].Length != 0) return httpapi::Error(w, "invalid Range header", 400);
    offset = ranges[0].Start;
  }
  auto n = m->PutFile(id, *name, *r.body, offset, r.content_length);
  if (!n.ok()) {
    const Error& err = n.error();
    // Errors not matched below stay at 500. The separate codes let the sender tell a name clash
    // (409) from a full disk (507).
    int code = 500;
    if (err == ErrNoCorvdrop()) code = 403;
    if (err == ErrInvalidFileName()) code = 400;
    if (err == ErrFileExists()) code = 409;
    if (err == ErrNoSpace()) code = 507;
    return httpapi::Error(w, err.Message(), code);
  }
  h.Logf()("got put of %s in %v from %v/%v", sizeClass(*n), roundTenth(ext.Clock().Since(start)),
           h.RemoteAddr().addr(), peer.Valid() ? peer->ComputedName : std::string());
  w.Write("{}\n");
}

hashStreamDecoder hashStreamDecoder::FromString(std::string data) {
  // The null body is never read, because eof_ is set and Next looks at it before it touches body_.
  hashStreamDecoder d(nullptr);
  d.buf_ = std::move(data);
  d.eof_ = true;
  return d;
}

Result<std::optional<blockChecksum>> hashStreamDecoder::Next() {
  // Finds one whole top-level JSON value in buf_, reading more as needed.
  for (;;) {
    size_t i = 0;
    while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\n' || buf_[i] == '\r' || buf_[i] == '\t')) i++;
    // Dropping white space first means that a final newline leaves the buffer empty, which counts
    // as a proper end.
    buf_.erase(0, i);
    if (!buf_.empty()) {
      // The scan starts over after every read, as its state is not kept between rounds. The length
      // limit below bounds that repeated work.
      int depth = 0;
      bool inStr = false, esc = false;
      size_t end = std::string::npos;
      for (size_t j = 0; j < buf_.size() && end == std::string::npos; j++) {
        const char c = buf_[j];
        if (inStr) {
          // Brackets inside strings must not count: in {"a":"}"} only the last brace closes the
          // value. An escaped quote does not end the string.
          if (esc) esc = false;
          else if (c == '\\') esc = true;
          else if (c == '"') inStr = false;
          continue;
        }
        if (c == '"') inStr = true;
        else if (c == '{' || c == '[') depth++;
        else if (c == '}' || c == ']') {
          // For {"a":[1]} the depth goes 1, 2, 1, 0, and end becomes 9, just past the last brace.
          if (--depth <= 0) end = j + 1;
        } else if (depth == 0) {
          // A bare number or word at the top level is refused at once, without waiting for more
          // input.
          return Errorf("invalid character %q looking for beginning of value", std::string(1, c));
        }
      }
      if (end != std::string::npos) {
        blockChecksum cs;
        Error err = wire::Unmarshal(std::string_view(buf_).substr(0, end), &cs);
        // Removed before the error check, so the buffer moves on either way. Bytes after the value
        // stay for the next call.
        buf_.erase(0, end);
        if (err) return err;
        return std::optional<blockChecksum>(cs);
      }
      // Reached only while no complete value is present. It keeps a peer that never closes a
      // bracket from growing the buffer without limit.
      if (buf_.size() > (1 << 16)) return Error::New("hash stream entry too long");
    }
    if (eof_) {
      // Bytes left over at the end belong to a value that was cut off, which is an error and not
      // the end of the stream.
      if (buf_.empty()) return std::optional<blockChecksum>();
      return Error::New("unexpected EOF");
    }
    uint8_t tmp[4096];
    Result<size_t> n = body_->Read(tmp);
    if (!n.ok()) {
      if (!Is(n.error(), netio::ErrEOF())) return n.error();
      // Goes round once more, so that what is still buffered is judged with eof_ set.
      eof_ = true;
      continue;
    }
    buf_.append(reinterpret_cast<const char*>(tmp), *n);
  }
}

}  // namespace halvern::corvdrop
