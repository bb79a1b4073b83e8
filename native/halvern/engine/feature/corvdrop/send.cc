// Pushing files to peers: the local API route "file-put/", resuming from the
// blocks the peer already holds.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "base/hex.h"
#include "base/sprintf.h"
#include "feature/corvdrop/handlers.h"
#include "feature/corvdrop/multipart.h"
#include "net/httpclient/url.h"
#include "net/netio/conn.h"
#include "net/reverseproxy/reverseproxy.h"
#include "types/wire/json.h"
#include "util/clientmetric/clientmetric.h"
#include "util/httphdr/httphdr.h"
#include "util/progresstracking/progresstracking.h"

namespace halvern::corvdrop {
namespace {

// The function-local static is built on the first call, so later requests count on the same
// metric.
clientmetric::Metric* metricLocalAPIFilePut() {
  static clientmetric::Metric* m = clientmetric::NewCounter("localapi_file_put");
  return m;
}

// Gives prefix first, then the rest of src.
class prefixBody final : public httpapi::Body {
 public:
  prefixBody(std::string prefix, std::shared_ptr<httpapi::Body> src) : prefix_(std::move(prefix)), src_(std::move(src)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // One Read never mixes the two sources: with 100 bytes of prefix left and a 4096-byte buffer
    // it returns 100, and src_ is asked on the next call.
    if (pos_ < prefix_.size()) {
      const size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return src_->Read(buf);
  }
  Error Close() override { return src_->Close(); }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  std::shared_ptr<httpapi::Body> src_;
};

// A shared body as the client's owned one.
class sharedBody final : public httpapi::Body {
 public:
  explicit sharedBody(std::shared_ptr<httpapi::Body> b) : b_(std::move(b)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return b_->Read(buf); }
  // Leaves the shared body open: it belongs to the incoming request, and the client closing its
  // outgoing body must not end it for the other holders.
  Error Close() override { return Error(); }

 private:
  std::shared_ptr<httpapi::Body> b_;
};

// Collects the answers of every part of a multipart request.
class multiFilePostResponseWriter final : public httpapi::ResponseWriter {
 public:
  httpapi::Header& Header() override { return header_; }
  // Each part's status replaces the one before, while Write appends, so answers of 200 and then
  // 409 are flushed as one 409 with both texts.
  void WriteHeader(int code) override { statusCode = code; }
  void Write(std::string_view data) override { body.append(data); }
  // Fields go first, then the status, then the text, because a response head can't be changed once
  // body bytes follow it. A statusCode of 0 means no answer set one.
  void Flush(httpapi::ResponseWriter& w) {
    for (const auto& [k, v] : header_.Fields()) w.Header().SetValues(k, v);
    if (statusCode > 0) w.WriteHeader(statusCode);
    if (!body.empty()) w.Write(body);
  }
  int statusCode = 0;
  std::string body;

 private:
  httpapi::Header header_;
};

// The 15 random bytes become 30 hex digits. The result is the key under which outgoingProgress
// keeps a transfer's latest record.
std::string randomID() {
  uint8_t b[15];
  RAND_bytes(b, sizeof(b));
  return HexEncode(std::span<const uint8_t>(b, sizeof(b)));
}

// Sends the parts in turn through singleFilePut. The first part is a manifest that gives the later
// ones their ID and declared size, looked up by file name. Answers gather in ww, so w gets a
// single response however many files were sent.
void multiFilePost(localapi::Handler& h, outgoingProgress& progress, httpapi::ResponseWriter& w,
                   const httpapi::Request& r, const std::string& peerURL) {
  auto mt = parseMediaType(r.header.Get("Content-Type"));
  if (!mt.ok()) return httpapi::Error(w, Sprintf("invalid Content-Type for multipart POST: %s", mt.error()), 400);
  multiFilePostResponseWriter ww;
  // Writes the gathered answer to w on each return below. It is declared after ww and so destroyed
  // before it, while ww can still be read.
  struct flusher {
    multiFilePostResponseWriter& ww;
    httpapi::ResponseWriter& w;
    ~flusher() { ww.Flush(w); }
  } flush{ww, w};
  auto bit = mt->second.find("boundary");
  multipartReader mr(r.body, bit == mt->second.end() ? std::string() : bit->second);
  std::map<std::string, ipn::OutgoingFile> manifest;
  bool first = true;
  for (;;) {
    auto part = mr.NextPart();
    if (!part.ok()) return httpapi::Error(ww, Sprintf("failed to decode multipart/form-data: %s", part.error()), 400);
    // A null part is the end of the form, reached when no file was refused.
    if (!*part) return;
    if (first) {
      first = false;
      if ((*part)->header().Get("Content-Type") != "application/json") {
        return httpapi::Error(ww, "first MIME part must be a JSON map of filename -> size", 400);
      }
      std::string data;
      uint8_t buf[4096];
      for (;;) {
        Result<size_t> n = (*part)->Read(buf);
        if (!n.ok()) {
          if (Is(n.error(), netio::ErrEOF())) break;
          return httpapi::Error(ww, Sprintf("failed to decode multipart/form-data: %s", n.error()), 400);
        }
        data.append(reinterpret_cast<const char*>(buf), *n);
        // Checked after each append, so data passes the 16 MiB limit by at most one 4096-byte read
        // before the request is refused.
        if (data.size() > (16 << 20)) return httpapi::Error(ww, "invalid manifest: too large", 400);
      }
      std::vector<ipn::OutgoingFile> files;
      if (Error err = wire::Unmarshal(data, &files)) return httpapi::Error(ww, Sprintf("invalid manifest: %s", err), 400);
      // Announces the whole list before sending the first file, so files still waiting their turn
      // are already known. If two entries share a name, the later one is used for the part.
      for (auto& f : files) {
        progress.update(f);
        manifest[f.Name] = f;
      }
      continue;
    }
    ipn::OutgoingFile rec;
    auto it = manifest.find((*part)->FileName());
    if (it != manifest.end()) rec = it->second;
    // False means the PUT was not attempted and the error is already in ww. True can still carry a
    // refusal by the peer, hence the status check that keeps the remaining files from being sent.
    if (!singleFilePut(h, r.ctx, progress, ww, *part, peerURL, rec)) return;
    if (ww.statusCode >= 400) {
      h.Logf("error: singleFilePut: failed with status %d", ww.statusCode);
      return;
    }
  }
}

}  // namespace

outgoingProgress::outgoingProgress(std::shared_ptr<Extension> ext, Duration notifyInterval)
    : ext_(std::move(ext)), notifyInterval_(notifyInterval) {}

// Keeps the latest record for each ID and passes the batch on once notifyInterval_ has gone by
// since the last one; the first call passes at once. With an interval of 1 s, updates of one file
// at 0, 0.4 and 1.1 s give two batches, and the second holds only the 1.1 s record.
void outgoingProgress::update(const ipn::OutgoingFile& f) {
  std::map<std::string, ipn::OutgoingFile> taken;
  {
    MutexLock l(mu_);
    pending_[f.ID] = f;
    const Time now = ext_->Clock().Now();
    if (!last_ || now.Sub(*last_) >= notifyInterval_) {
      taken.swap(pending_);
      last_ = now;
    }
  }
  // Runs after mu_ is released, so the extension's work doesn't hold up other callers of update.
  if (!taken.empty()) ext_->updateOutgoingFiles(taken);
}

// Passes on what is pending without waiting for the interval, for changes that must be seen now,
// such as start and finish. It also restarts the interval; with nothing pending it leaves last_
// alone.
void outgoingProgress::notify() {
  std::map<std::string, ipn::OutgoingFile> taken;
  {
    MutexLock l(mu_);
    if (pending_.empty()) return;
    taken.swap(pending_);
    last_ = ext_->Clock().Now();
  }
  ext_->updateOutgoingFiles(taken);
}

// Reads src one block at a time against the peer's checksums and returns how many leading bytes
// match, plus a reader for all that follows. If three 65536-byte blocks match and the fourth
// differs, the offset is 196608 and the reader begins with the fourth block's bytes. Offset and
// reader agree on error returns too.
resumeResult resumeReader(std::shared_ptr<httpapi::Body> src, const NextChecksumFunc& next) {
  if (!next) return {0, src, Error()};
  std::vector<uint8_t> buf(kBlockSize);
  int64_t offset = 0;
  for (;;) {
    auto cs = next();
    // Here src has been read exactly up to offset, so it can be returned as it is, with no prefix.
    if (!cs.ok()) return {offset, src, cs.error()};
    if (!*cs) return {offset, src, Error()};
    const blockChecksum& c = **cs;
    // Must come before the read: Size comes from the peer and bounds how much is written into buf.
    if (c.Algorithm != kHashAlgorithm || c.Size < 0 || c.Size > kBlockSize) {
      return {offset, src, Error::New("invalid block size or hashing algorithm")};
    }
    size_t got = 0;
    Error rerr;
    // A Read may return less than asked, so the block is filled in a loop. End of input just
    // leaves it short; other errors are kept in rerr.
    while (got < static_cast<size_t>(c.Size)) {
      Result<size_t> n = src->Read(std::span<uint8_t>(buf.data() + got, static_cast<size_t>(c.Size) - got));
      if (!n.ok()) {
        if (!Is(n.error(), netio::ErrEOF())) rerr = n.error();
        break;
      }
      got += *n;
    }
    std::array<uint8_t, 32> sum{};
    unsigned int len = 0;
    EVP_Digest(buf.data(), got, sum.data(), &len, EVP_sha256(), nullptr);
    // Requiring got > 0 ends the loop on a drained source or a zero-size block, whose empty digest
    // could otherwise match again and again without moving forward.
    if (got > 0 && !rerr && sum == c.Checksum.sum) {
      offset += static_cast<int64_t>(got);
      continue;
    }
    // The bytes of the unmatched block are already gone from src, so they are put back in front of
    // it; otherwise the upload would miss them.
    auto rest = std::make_shared<prefixBody>(std::string(reinterpret_cast<const char*>(buf.data()), got), src);
    return {offset, rest, rerr};
  }
}

// Asks the peer for the checksums of what it holds, skips the matching start of src, and proxies a
// PUT of the rest so that the peer's answer lands in w. True means the PUT was handed to the
// proxy, not that the peer took it; that is told by the status in w and by Succeeded.
bool singleFilePut(localapi::Handler& h, const Context& ctx, outgoingProgress& progress, httpapi::ResponseWriter& w,
                   std::shared_ptr<httpapi::Body> src, const std::string& peerAPIURL, ipn::OutgoingFile f) {
  Extension* ext = nullptr;
  if (auto* b = h.LocalBackend()) {
    ext = dynamic_cast<Extension*>(b->FindExtension(std::type_index(typeid(Extension))).get());
  }
  f.Started = ext ? ext->Clock().Now() : Time::Now();
  progress.update(f);
  progress.notify();
  // Each return from here on calls this first, or the file would stay announced as unfinished. The
  // notify makes the final state go out at once.
  auto finish = [&](bool ok) {
    f.Finished = true;
    f.Succeeded = ok;
    progress.update(f);
    progress.notify();
  };
  // Wraps src before the resume step, so Sent also counts bytes that were read for comparison and
  // then skipped. The callback refers to locals of this call, so tracked must not be read after it
  // returns.
  auto tracked = std::make_shared<progresstracking::Reader>(src, kSecond, [&](int64_t total, const Error&) {
    f.Sent = total;
    progress.update(f);
  });
  std::shared_ptr<httpclient::Transport> transport = ext ? ext->peerAPITransport() : nullptr;
  if (!transport) {
    httpapi::Error(w, "no peer API client", 500);
    finish(false);
    return false;
  }
  // The 10 seconds cover the checksum request and the reading of its answer. The PUT below uses
  // ctx itself, so a long upload isn't cut off by this limit.
  auto [hashCtx, cancelHash] = WithTimeout(ctx, 10 * kSecond);
  struct canceller {
    CancelFunc c;
    ~canceller() { c(); }
  } hc{cancelHash};
  auto hreq = httpclient::NewRequest(hashCtx, "GET", peerAPIURL + "/v0/put/" + f.Name);
  if (!hreq.ok()) {
    httpapi::Error(w, "bogus peer URL", 500);
    finish(false);
    return false;
  }
  int64_t offset = 0;
  std::shared_ptr<httpapi::Body> body = tracked;
  Duration resumeDuration{};
  std::unique_ptr<httpapi::Body> hashBody;
  struct closer {
    std::unique_ptr<httpapi::Body>& b;
    ~closer() {
      if (b) (void)b->Close();
    }
  } hclose{hashBody};
  auto hres = transport->RoundTrip(std::move(*hreq));
  // Failing to get checksums costs only the resume: offset stays 0 and the whole file is sent. A
  // 404 or 405 has the same effect but isn't logged.
  if (!hres.ok()) {
    h.Logf("could not fetch remote hashes: %v", hres.error());
  } else {
    hashBody = std::move(hres->body);
    if (hres->status_code == 200) {
      const Time start = Time::Now();
      // The empty deleter leaves ownership with hashBody, which hclose closes on return; a
      // deleting one would free the body twice.
      auto dec = std::make_shared<hashStreamDecoder>(std::shared_ptr<httpapi::Body>(
          hashBody.get(), [](httpapi::Body*) {}));
      resumeResult rr = resumeReader(tracked, [dec] { return dec->Next(); });
      if (rr.err) h.Logf("reader could not be fully resumed: %v", rr.err);
      offset = rr.offset;
      body = rr.reader;
      resumeDuration = std::chrono::round<std::chrono::milliseconds>(Time::Now().Sub(start));
    } else if (hres->status_code != 404 && hres->status_code != 405) {
      h.Logf("fetch remote hashes status code: %d", hres->status_code);
    }
  }
  auto peer = httpclient::ParseURL(peerAPIURL + "/v0/put/" + f.Name);
  if (!peer.ok()) {
    httpapi::Error(w, "bogus outreq", 500);
    finish(false);
    return false;
  }
  httpapi::Request out;
  out.method = "PUT";
  out.path = peer->path;
  out.host = peer->host;
  out.ctx = ctx;
  out.body = std::make_shared<sharedBody>(body);
  out.content_length = f.DeclaredSize;
  // For a file of 327780 bytes and an offset of 196608, the header is "bytes=196608-" and the
  // length drops to 131172. A negative length is left as it is.
  if (offset > 0) {
    h.Logf("resuming put at offset %d after %v", offset, resumeDuration);
    out.header.Set("Range", httphdr::FormatRange({{offset, 0}}).first);
    if (out.content_length >= 0) out.content_length -= offset;
  }
  // Set only when the peer answers, so a PUT that fails in transport is finished as not succeeded.
  bool ok = false;
  // The path already travels in out, so peer is left to say only where the request goes.
  peer->path.clear();
  const reverseproxy::ReverseProxy rp({
      .transport = [transport](httpclient::Request req) { return transport->RoundTrip(std::move(req)); },
      .rewrite =
          [&](reverseproxy::ProxyRequest& pr) {
            pr.SetURL(*peer);
            return Error();
          },
      .modify_response =
          [&](httpclient::Response& res) {
            ok = res.status_code >= 200 && res.status_code < 300;
            return Error();
          },
      .logf = h.logf(),
  });
  rp.ServeHTTP(w, out);
  finish(ok);
  return true;
}

// A PUT names node and file in the path: "/localapi/v0/file-put/nB/a.bin" gives nodeID "nB" and
// name "a.bin". A POST names just the node, as its file names come with the form's parts.
void serveFilePut(localapi::Handler& h, httpapi::ResponseWriter& w, const httpapi::Request& r) {
  metricLocalAPIFilePut()->Add(1);
  if (!h.PermitWrite) return httpapi::Error(w, "file access denied", 403);
  if (r.method != "PUT" && r.method != "POST") return httpapi::Error(w, "want PUT to put file", 400);
  localapi::Backend* b = h.LocalBackend();
  auto ext = b ? std::dynamic_pointer_cast<Extension>(b->FindExtension(std::type_index(typeid(Extension)))) : nullptr;
  if (!ext) return httpapi::Error(w, "misconfigured corvdrop extension", 500);
  auto targets = ext->FileTargets();
  if (!targets.ok()) return httpapi::Error(w, targets.error().Message(), 500);
  constexpr std::string_view kPrefix = "/localapi/v0/file-put/";
  if (std::string_view(r.path).substr(0, kPrefix.size()) != kPrefix) return httpapi::Error(w, "misconfigured", 500);
  const std::string_view rest = std::string_view(r.path).substr(kPrefix.size());
  std::string nodeID, name;
  if (r.method == "PUT") {
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return httpapi::Error(w, "bogus URL", 400);
    nodeID = std::string(rest.substr(0, slash));
    name = std::string(rest.substr(slash + 1));
  } else {
    nodeID = std::string(rest);
  }
  // Points into targets, which therefore has to stay alive and unchanged until the send is over.
  const FileTarget* target = nullptr;
  for (const auto& t : *targets) {
    if (t.Node.Valid() && t.Node->StableID.str() == nodeID) {
      target = &t;
      break;
    }
  }
  if (!target) return httpapi::Error(w, "node not found", 404);
  if (!httpclient::ParseURL(target->PeerAPIURL).ok()) return httpapi::Error(w, "bogus peer URL", 500);
  outgoingProgress progress(ext);
  // Sends out records still held back by the interval when the request ends, such as manifest
  // entries whose turn never came.
  struct notifier {
    outgoingProgress& p;
    ~notifier() { p.notify(); }
  } n{progress};
  if (r.method == "PUT") {
    ipn::OutgoingFile f;
    f.ID = randomID();
    f.PeerID = nodeID;
    f.Name = name;
    f.DeclaredSize = r.content_length;
    singleFilePut(h, r.ctx, progress, w, r.body, target->PeerAPIURL, f);
    return;
  }
  multiFilePost(h, progress, w, r, target->PeerAPIURL);
}

}  // namespace halvern::corvdrop
