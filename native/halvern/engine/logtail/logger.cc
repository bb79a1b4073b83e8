/*
 * Takes log lines on the calling task and leaves them for one background uploader to collect.
 * Write strips the verbosity marker, echoes the text if its level allows, builds a record and
 * hands it to SendLocked, which stores it and arranges a wake. write_mu_ covers the sequence
 * number, the scratch record, the buffer write and the flush timer, so records are numbered in the
 * order they are stored.
 */
#include "logtail/logger.h"

#include <unistd.h>

#include <random>

#include "base/check.h"
#include "envknob/envknob.h"
#include "logtail/level.h"
#include "logtail/record.h"
#include "logtail/taps.h"
#include "net/netmon/change_delta.h"
#include "qvtime/duration.h"

namespace halvern::logtail {
namespace {

constexpr Duration kDefaultFlushDelay = 2 * kSecond;

const std::function<bool()>& DebugWakes() {
  static const auto& knob = *new std::function<bool()>(envknob::RegisterBool("QV_DEBUG_LOGTAIL_WAKES"));
  return knob;
}
// Registered at start-up, as the knob listing expects.
[[maybe_unused]] const bool kWakesRegistered = (DebugWakes(), true);

void WriteFD2(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Logger::Wake::TryDrainWake() {
  // Cleared before the wake is sent, so a record written from here on arms a new timer instead of
  // counting on a wake already spent.
  flush_pending.store(false);
  if (DebugWakes()()) WriteFD2(Sprintf("logtail: try drain wake, numHTTP: %d\n", num_http.load()));
  drain_wake.TrySend(Unit{});
}

std::unique_ptr<Logger> NewLogger(LoggerConfig cfg) {
  auto lg = std::unique_ptr<Logger>(new Logger(std::move(cfg)));
  if (envknob::boolOr("QV_DEBUG_LOGTAIL", false)) (void)lg->Write("logtail started");
  return lg;
}

Logger::Logger(LoggerConfig cfg)
    : stderr_(std::move(cfg.stderr_func)),
      stderr_level_(cfg.stderr_level),
      httpc_(std::move(cfg.http_client)),
      skip_client_time_(cfg.skip_client_time),
      compress_logs_(cfg.compress_logs),
      max_upload_size_(cfg.max_upload_size == 0 ? kDefaultMaxUploadSize : cfg.max_upload_size),
      metrics_delta_(std::move(cfg.metrics_delta)),
      flush_delay_fn_(std::move(cfg.flush_delay_fn)),
      clock_(cfg.clock ? std::move(cfg.clock) : std::make_shared<qvtime::StdClock>()),
      buffer_(cfg.buffer ? std::move(cfg.buffer) : std::shared_ptr<Buffer>(NewMemoryBuffer(256))),
      private_id_(cfg.private_id),
      include_proc_sequence_(cfg.include_proc_sequence),
      disabled_(cfg.upload_disabled),
      random_(std::random_device{}()) {
  if (cfg.discard_stderr) {
    stderr_ = nullptr;
  } else if (!stderr_) {
    stderr_ = WriteFD2;
  }
  if (!httpc_) httpc_ = TransportRoundTripper(std::make_shared<httpclient::Transport>());
  if (cfg.include_proc_id) {
    std::random_device rd;
    proc_id_ = rd();
    // Zero is what proc_id_ holds when process IDs are off, so a random zero is replaced.
    if (proc_id_ == 0) proc_id_ = 7;
  }
  // The environment value overrides even a configured flush_delay_fn, while the test default below
  // only fills in a missing one.
  if (const std::string d = envknob::String("QV_DEBUG_LOGTAIL_FLUSHDELAY"); !d.empty()) {
    Result<Duration> parsed = qvtime::ParseDuration(d);
    if (!parsed.ok()) Fatal(Sprintf("invalid QV_DEBUG_LOGTAIL_FLUSHDELAY: %v", parsed.error()));
    flush_delay_fn_ = [v = *parsed] { return v; };
  } else if (!flush_delay_fn_ && envknob::boolOr("IN_QV_TEST", false)) {
    flush_delay_fn_ = [] { return Duration(0); };
  }
  if (!cfg.base_url.empty()) {
    url_ = cfg.base_url + "/c/" + cfg.collection + "/" + cfg.private_id.MarshalText();
    if (!cfg.copy_id.IsZero()) url_ += "?copyId=" + cfg.copy_id.MarshalText();
  }
  if (cfg.event_bus) {
    event_client_ = cfg.event_bus->Client("logtail.Logger");
    eventbus::SubscribeFunc<netmon::ChangeDelta>(event_client_, [this](const netmon::ChangeDelta& d) {
      PrintStderr(d.AnyInterfaceUp() ? "logtail: internet back up\n" : "logtail: network changed, but is not up\n");
    });
  }
  // With no uploader to close shutdown_done_, it is closed here; otherwise Shutdown would wait for
  // it forever.
  if (url_.empty()) {
    shutdown_done_.Close();
    return;
  }
  auto [ctx, cancel] = WithCancel(Background());
  upload_cancel_ = cancel;
  uploader_ = Go("logtail-upload", [this, ctx = ctx] { Uploading(ctx); });
}

// Cancelling first keeps Shutdown from waiting on a slow upload. The watcher tasks and the
// uploader use members, so both must end before those are destroyed.
Logger::~Logger() {
  if (upload_cancel_) upload_cancel_();
  (void)Shutdown(Background());
  watchers_.Wait();
  uploader_.Join();
  MutexLock lock(write_mu_);
  if (flush_timer_) flush_timer_->Stop();
}

void Logger::PrintStderr(std::string_view s) {
  if (stderr_) stderr_(s);
}

Result<size_t> Logger::Write(std::string_view line) {
  if (line.empty()) return size_t{0};
  auto [level, text] = parseAndRemoveLogLevel(line);
  if (stderr_ && stderr_level_ >= level) {
    if (text.empty() || text.back() != '\n') {
      PrintStderr(text + "\n");
    } else {
      PrintStderr(text);
    }
  }
  MutexLock lock(write_mu_);
  // Counted before the buffer write, so a refused record leaves a gap in the numbers.
  if (include_proc_sequence_) ++proc_sequence_;
  Metadata m;
  if (!skip_client_time_) m.client_time = clock_->Now();
  m.proc_id = proc_id_;
  m.proc_seq = include_proc_sequence_ ? proc_sequence_ : 0;
  m.level = level;
  write_buf_.clear();
  AppendTextOrJSON(write_buf_, scanner_, text, m, max_upload_size_, metrics_delta_);
  Result<size_t> sent = SendLocked(write_buf_);
  // A huge record must not pin its memory in the scratch area.
  if (write_buf_.capacity() > 4096) std::string().swap(write_buf_);
  if (!sent.ok()) return sent.error();
  // Counts the caller's bytes, marker included: "[v2] deep" returns 9 although only "deep" is
  // recorded.
  return line.size();
}

Result<size_t> Logger::SendLocked(std::string_view record) {
  // Taps get the record even when uploading is disabled or the buffer then refuses it.
  TapSend(record);
  if (IsDisabled() || disabled_.load()) return record.size();
  Result<size_t> n = buffer_->Write(record);
  const Duration delay = flush_delay_fn_ ? flush_delay_fn_() : kDefaultFlushDelay;
  // Only the first write of a burst arms the timer, and later ones do not postpone it: with a 2 s
  // delay, writes at 0, 1 and 1.9 s share the wake at 2 s.
  if (delay <= Duration(0)) {
    wake_->TryDrainWake();
  } else if (!wake_->flush_pending.exchange(true)) {
    if (!flush_timer_) {
      // The weak pointer lets a timer that fires after the logger is gone do nothing.
      flush_timer_ = clock_->AfterFunc(delay, [w = std::weak_ptr<Wake>(wake_)] {
        if (auto wake = w.lock()) wake->TryDrainWake();
      });
    } else {
      flush_timer_->Reset(delay);
    }
  }
  return n;
}

void Logger::StartFlush() { wake_->TryDrainWake(); }

Error Logger::Shutdown(const Context& ctx) {
  DoneChan finished(0);
  watchers_.Go("logtail-shutdown", [this, ctx, finished] {
    // Index 1 means ctx ended first: the upload is cancelled, but the uploader's own finish is
    // still awaited.
    if (Select(Recv(shutdown_done_), Recv(ctx.Done())) == 1) {
      if (upload_cancel_) upload_cancel_();
      shutdown_done_.Recv();
    }
    finished.Close();
    httpc_->CloseIdleConnections();
  });
  if (event_client_) event_client_->Close();
  {
    MutexLock lock(shutdown_mu_);
    // A repeated call leaves its watcher running; the destructor waits for it.
    if (shutdown_started_) return Error();
    shutdown_started_ = true;
    shutdown_start_.Close();
  }
  (void)Write("logger closing down\n");
  finished.Recv();
  return Error();
}

}  // namespace halvern::logtail
