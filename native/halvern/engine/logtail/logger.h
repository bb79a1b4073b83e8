// File: logtail/logger.h
//
// `Logger`: turns log lines into JSON records (logtail/record.h), stores them
// in a `Buffer` and uploads them in batches by HTTP POST to
// "<BaseURL>/c/<collection>/<private ID>", compressed with zstd when asked,
// retrying failed uploads after the server's Retry-After or 30 to 60 seconds.
//
//   auto lg = logtail::NewLogger({.collection = "c", .private_id = id, .base_url = url});
//   lg->Logf("magicsock: %d peers", n);
//   lg->Shutdown(ctx);
//
// A logger without a base URL never uploads: its records stay in its buffer
// (for a disk buffer, until a later run that uploads). Write, Logf and
// StartFlush may be called from any task; records enter the buffer in call
// order. One uploader task per logger reads the buffer. Shutdown (or Close)
// stops the uploader after one last batch; the destructor cuts that short.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "base/sprintf.h"
#include "logtail/buffer.h"
#include "logtail/http.h"
#include "logtail/json_scan.h"
#include "net/sockstats/sockstats.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "types/logid/logid.h"
#include "util/eventbus/eventbus.h"

namespace halvern::logtail {

// Where the logger echoes lines and prints its own problems.
using StderrFunc = std::function<void(std::string_view)>;

struct LoggerConfig {
  std::string collection;
  logid::PrivateID private_id;
  logid::PrivateID copy_id;                   // zero: no copy
  std::string base_url;                       // empty: never upload
  std::shared_ptr<RoundTripper> http_client;  // none: a plain transport
  bool skip_client_time = false;
  std::shared_ptr<qvtime::Clock> clock;  // none: the system clock
  StderrFunc stderr_func;                // none: the process's standard error
  bool discard_stderr = false;           // no echo at all
  std::shared_ptr<eventbus::Bus> event_bus;
  int stderr_level = 0;
  std::shared_ptr<Buffer> buffer;  // none: a memory buffer of 256 records
  bool compress_logs = false;
  size_t max_upload_size = 0;  // 0: 256 KiB
  std::function<std::string()> metrics_delta;
  std::function<Duration()> flush_delay_fn;  // none: 2 s
  bool include_proc_id = false;
  bool include_proc_sequence = false;
  bool upload_disabled = false;
};

class Logger {
 public:
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Stores one line (levels as in logtail/level.h) and returns its length
  // with the buffer's error. An empty line does nothing.
  Result<size_t> Write(std::string_view line);
  template <typename... A>
  void Logf(std::string_view format, const A&... args) {
    (void)Write(Sprintf(format, args...));
  }

  // Stops after a last upload pass; an ended ctx cancels an upload in
  // flight. Later calls return at once. Always returns nil.
  Error Shutdown(const Context& ctx);
  Error Close() { return Shutdown(Background()); }
  Error Flush() { return Error(); }
  // Wakes the uploader now.
  void StartFlush();

  logid::PrivateID PrivateID() const { return private_id_; }
  void SetSockstatsLabel(sockstats::Label label) { sockstats_label_.store(label); }
  // HTTP requests made so far.
  int64_t HTTPRequests() const { return wake_->num_http.load(); }

 private:
  friend std::unique_ptr<Logger> NewLogger(LoggerConfig cfg);
  // What the flush timer touches; shared so that a late timer finds it alive.
  struct Wake {
    Chan<Unit> drain_wake{1};
    std::atomic<bool> flush_pending{false};
    std::atomic<int64_t> num_http{0};
    void TryDrainWake();
  };
  struct Attempt {
    Error err;
    Duration retry_after{0};
  };

  explicit Logger(LoggerConfig cfg);
  void PrintStderr(std::string_view s);
  Result<size_t> SendLocked(std::string_view record) HV_REQUIRES(write_mu_);
  void Uploading(Context ctx);
  // The next batch as a JSON array; "[]" when there is none.
  std::string_view DrainPending();
  void UploadBatch(const Context& ctx, std::string_view batch);
  Attempt Upload(const Context& ctx, std::string_view body, size_t orig_len);
  Duration RetryDelay(Duration retry_after);

  StderrFunc stderr_;
  int stderr_level_;
  std::shared_ptr<RoundTripper> httpc_;
  std::string url_;
  bool skip_client_time_;
  bool compress_logs_;
  size_t max_upload_size_;
  std::function<std::string()> metrics_delta_;
  std::function<Duration()> flush_delay_fn_;
  std::shared_ptr<qvtime::Clock> clock_;
  std::shared_ptr<Buffer> buffer_;
  logid::PrivateID private_id_;
  uint32_t proc_id_ = 0;
  bool include_proc_sequence_;
  std::atomic<bool> disabled_;
  std::atomic<sockstats::Label> sockstats_label_{sockstats::Label::LogtailLogger};
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();

  Mutex write_mu_;
  uint64_t proc_sequence_ HV_GUARDED_BY(write_mu_) = 0;
  std::string write_buf_ HV_GUARDED_BY(write_mu_);
  JSONScanner scanner_ HV_GUARDED_BY(write_mu_);
  std::shared_ptr<qvtime::TimerController> flush_timer_ HV_GUARDED_BY(write_mu_);

  // Owned by the uploader task.
  std::string drain_buf_;
  JSONScanner drain_scanner_;
  bool explained_raw_ = false;
  std::mt19937_64 random_;

  std::shared_ptr<eventbus::Client> event_client_;
  CancelFunc upload_cancel_;
  DoneChan shutdown_start_{0};
  DoneChan shutdown_done_{0};
  Mutex shutdown_mu_;
  bool shutdown_started_ HV_GUARDED_BY(shutdown_mu_) = false;
  TaskGroup watchers_;
  Task uploader_;
};

// Never fails. Starts the uploader task when there is a base URL.
std::unique_ptr<Logger> NewLogger(LoggerConfig cfg);

}  // namespace halvern::logtail
