// The uploader task of Logger: collecting batches from the buffer and
// sending them, with retries.
#include <algorithm>
#include <random>

#include "base/check.h"
#include "base/ascii.h"
#include "logtail/logger.h"
#include "logtail/record.h"
#include "logtail/taps.h"
#include "net/netio/conn.h"
#include "util/zstdframe/zstdframe.h"

namespace halvern::logtail {
namespace {

constexpr Duration kUploadTimeout = 45 * kSecond;
// Caps the wait between attempts, including one the server asks for.
constexpr Duration kMaxRetryDelay = 300 * kSecond;
constexpr size_t kCompressMin = 256;   // smaller bodies are sent as they are
constexpr size_t kCompressGain = 64;   // compression must save more than this
constexpr size_t kIdleBatchCap = 4096;
constexpr size_t kMaxErrorBody = 1024;
constexpr std::string_view kRawBanner =
    "RAW-STDERR: ***\n"
    "RAW-STDERR: *** Lines prefixed with RAW-STDERR below bypassed logtail and probably come from a previous run of "
    "the program\n"
    "RAW-STDERR: ***\n"
    "RAW-STDERR:\n";

// Accepts only a plain count of seconds, so "120" gives 120 s. Anything else, a date included,
// gives 0, which RetryDelay takes as no request from the server. The limit of nine digits keeps
// std::stoll within range.
Duration ParseRetryAfter(const std::string& v) {
  if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Duration(0);
  }
  return std::stoll(v) * kSecond;
}

// Adding half a second before the integer division rounds to nearest: 1.4 s gives 1 s and 1.5 s
// gives 2 s.
Duration RoundToSecond(Duration d) { return (d + kSecond / 2) / kSecond * kSecond; }

}  // namespace

// Builds one batch as a JSON array and blocks while there is nothing to send. The result is a view
// of drain_buf_, valid until the next call. "[]" means the buffer ended or shutdown found it
// empty.
std::string_view Logger::DrainPending() {
  drain_buf_.clear();
  drain_buf_.push_back('[');
  bool saw_shutdown = false;
  // The size is tested before each read, so the last record may take a batch past the limit.
  while (drain_buf_.size() < max_upload_size_) {
    Result<std::string_view> line = buffer_->TryReadLine();
    if (!line.ok()) {
      if (line.error() == netio::ErrEOF()) break;
      Metadata m;
      m.client_time = clock_->Now();
      const std::string detail = "reading ringbuffer: " + line.error().Message();
      m.error_detail = detail;
      drain_buf_.push_back('{');
      AppendMetadata(drain_buf_, m);
      // AppendMetadata ends in a comma, which has to go before the object is closed.
      drain_buf_.pop_back();
      drain_buf_.append("},");
      break;
    }
    if (line->empty()) {
      // Sends what has been gathered at once and does not wait for more lines.
      if (drain_buf_.size() > 1) break;
      // Gives back the memory of a large batch before a wait that may be long; clear() alone would
      // keep the capacity.
      if (drain_buf_.capacity() > kIdleBatchCap) {
        std::string fresh = "[";
        drain_buf_.swap(fresh);
      }
      // Once shutdown has started, a read that finds nothing ends the last
      // pass; until then, wait to be woken. The read that counts is one made
      // after shutdown was seen: a line written just before it began may
      // have arrived since the last empty read.
      bool open = true;
      if (shutdown_start_.TryRecv(nullptr, &open) && !open) {
        if (saw_shutdown) break;
        saw_shutdown = true;
        continue;
      }
      // Either event only leads to another read, so a wake-up with nothing to read does no harm.
      Select(Recv(wake_->drain_wake), Recv(shutdown_start_));
      continue;
    }
    const std::string_view l = *line;
    // Records built by this logger are objects and pass unchanged. Other lines, including the
    // dropped-logs notice of the memory buffer, are echoed to stderr and wrapped as text without
    // metadata, since their time and origin are unknown here.
    if (l.front() == '{' && drain_scanner_.ScanObject(l)) {
      drain_buf_.append(l);
    } else {
      if (!explained_raw_) {
        PrintStderr(kRawBanner);
        explained_raw_ = true;
      }
      PrintStderr(Sprintf("RAW-STDERR: %s", l));
      AppendTextRecord(drain_buf_, l, Metadata{});
    }
    drain_buf_.push_back(',');
  }
  while (!drain_buf_.empty() && drain_buf_.back() == ',') drain_buf_.pop_back();
  drain_buf_.push_back(']');
  return drain_buf_;
}

void Logger::Uploading(Context ctx) {
  for (;;) {
    const std::string_view batch = DrainPending();
    // An empty batch is the two bytes "[]".
    const bool uploaded = batch.size() > 2;
    if (uploaded) UploadBatch(ctx, batch);
    // After a batch, lines written before shutdown may still wait: the last
    // pass is one that finds nothing, unless uploads were cancelled.
    bool open = true;
    // A closed channel makes TryRecv succeed with `open` set to false.
    if (shutdown_start_.TryRecv(nullptr, &open) && !open && (!uploaded || ctx.IsDone())) {
      shutdown_done_.Close();
      return;
    }
  }
}

// Retries one batch until it is accepted. Cancellation, or disabling uploads, gives the batch up.
void Logger::UploadBatch(const Context& ctx, std::string_view batch) {
  std::string compressed;
  std::string_view body = batch;
  size_t orig_len = 0;
  if (compress_logs_ && batch.size() > kCompressMin) {
    zstdframe::AppendEncode(compressed, batch, {zstdframe::EncoderLevel{1}, zstdframe::LowMemory{true}});
    // A batch of 1000 bytes that shrinks to 940 is sent as it is, because 940 + 64 is not below
    // 1000; at 930 the compressed form is used. A nonzero orig_len is also what tells Upload that
    // the body is compressed.
    if (compressed.size() + kCompressGain < batch.size()) {
      body = compressed;
      orig_len = batch.size();
    }
  }
  int failures = 0;
  Time last_failure;
  std::string last_error;
  while (!ctx.IsDone()) {
    // Tested before every attempt, so that disabling also ends a running series of retries.
    if (IsDisabled() || disabled_.load()) return;
    const Attempt a = Upload(ctx, body, orig_len);
    if (!a.err) {
      if (failures > 0) {
        PrintStderr(Sprintf("logtail: upload succeeded after %d failures and %s\n", failures,
                            RoundToSecond(clock_->Since(last_failure))));
      }
      return;
    }
    // A repeated failure with the same message is printed once, which keeps a long outage from
    // flooding stderr.
    if (a.err.Message() != last_error) {
      last_error = a.err.Message();
      PrintStderr(Sprintf("logtail: upload: %v\n", a.err));
    }
    qvtime::Timer t = clock_->NewTimer(RetryDelay(a.retry_after));
    Select(Recv(t.C), Recv(ctx.Done()));
    t.ctl->Stop();
    ++failures;
    last_failure = clock_->Now();
  }
}

Duration Logger::RetryDelay(Duration retry_after) {
  Duration d = retry_after;
  if (d <= Duration(0)) {
    // The distribution includes both ends, hence the -1: the delay falls between 30 s and just
    // under 60 s. The random part spreads out clients that failed together.
    std::uniform_int_distribution<int64_t> jitter(0, (30 * kSecond).count() - 1);
    d = 30 * kSecond + Duration(jitter(random_));
  }
  // A requested delay of 3600 s is cut to 300 s here.
  return std::min(d, kMaxRetryDelay);
}

Logger::Attempt Logger::Upload(const Context& parent, std::string_view body, size_t orig_len) {
  // The time limit covers one attempt, including reading an error body, and not the whole series.
  auto [ctx, cancel] = WithTimeout(parent, kUploadTimeout);
  Result<httpclient::Request> req = httpclient::NewRequest(ctx, "POST", url_);
  if (!req.ok()) Fatal("logtail: cannot build http request: " + req.error().Message());
  // Copies the body, because the request is consumed by the round trip and the caller needs the
  // same bytes for a retry.
  req->body = httpclient::StringBody(std::string(body));
  req->content_length = static_cast<int64_t>(body.size());
  if (orig_len > 0) {
    req->header.Set("Content-Encoding", "zstd");
    req->header.Set("Orig-Content-Length", std::to_string(orig_len));
  }
  const char* note = orig_len > 0 ? "compressed" : "not-compressed";
  wake_->num_http.fetch_add(1);
  Result<httpclient::Response> res = httpc_->RoundTrip(std::move(*req));
  Attempt a;
  if (!res.ok()) {
    cancel();
    a.err = Errorf("log upload of %d bytes %s failed: %v", body.size(), note, res.error());
    return a;
  }
  // Only 200 counts as success; any other status, even another 2xx, leads to a retry.
  if (res->status_code != 200) {
    a.retry_after = ParseRetryAfter(res->header.Get("Retry-After"));
    std::string text;
    uint8_t chunk[kMaxErrorBody];
    while (text.size() < kMaxErrorBody) {
      // Asking for no more than the space left keeps the quoted error text within 1024 bytes. The
      // end of the body arrives as an error and ends the loop too.
      Result<size_t> n = res->body->Read(std::span<uint8_t>(chunk, kMaxErrorBody - text.size()));
      if (!n.ok()) break;
      text.append(reinterpret_cast<const char*>(chunk), *n);
    }
    a.err = Errorf("log upload of %d bytes %s failed %d: %s", body.size(), note, res->status_code, ascii::TrimSpace(text));
  }
  (void)res->body->Close();
  cancel();
  return a;
}

}  // namespace halvern::logtail
