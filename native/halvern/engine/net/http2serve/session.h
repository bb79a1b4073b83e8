// File: net/http2serve/session.h
//
// The server side of one HTTP/2 connection with prior knowledge (RFC 9113
// section 3.3), without I/O: the connection's bytes go in through Receive,
// the bytes to send come out of TakeOutput, and complete requests come out
// through the `on_request` callback with a `ResponseWriter` each.
//
//   auto s = Session::New(opts, "10.0.0.1:4242", on_request, on_output);
//   Error err = (*s)->Receive(bytes_read);      // may call on_request
//   std::string out = (*s)->TakeOutput();       // write it to the peer
//   if ((*s)->WantsClose()) ...                 // the conversation is over
//
// Limits are announced in the server's SETTINGS and enforced: concurrent
// streams (a stream beyond is refused), the header list (an oversized one is
// answered 431 without running a handler) and the request body (a larger one
// is answered 413, its bytes dropped). A protocol error from the peer fails
// Receive; GOAWAY is then queued for this connection alone.
//
// Threading: every method may be called from any task. One mutex guards the
// nghttp2 session; it is never held while `on_request` or `on_output` runs.
// Receive is called by one task at a time (the connection's reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "net/httpapi/httpapi.h"
#include "runtime/context.h"

struct nghttp2_session;

namespace halvern::http2serve {

struct Options {
  // SETTINGS_MAX_CONCURRENT_STREAMS.
  uint32_t max_concurrent_streams = 250;
  // SETTINGS_MAX_HEADER_LIST_SIZE: names, values and 32 bytes per field.
  uint32_t max_header_list_bytes = 64 << 10;
  // Request bodies above this are answered 413.
  size_t max_request_body_bytes = 1 << 20;
  // SETTINGS_INITIAL_WINDOW_SIZE: request bytes a stream may send before
  // the server grants more.
  uint32_t initial_window_bytes = 65535;
  // SETTINGS_HEADER_TABLE_SIZE, and the dynamic table the server's own
  // header encoder keeps: each connection holds both tables.
  uint32_t header_table_bytes = 4096;
  // Response bytes a stream may hold queued before they are sent.
  size_t response_queue_bytes = 1 << 20;
  // Handler tasks a server runs at once (Server only).
  size_t handler_workers = 16;
  // Server only: the client's preface and SETTINGS must arrive within
  // settings_timeout of the start, and a connection with no open stream is
  // closed once it has sent nothing for idle_timeout.
  Duration settings_timeout = 10 * kSecond;
  Duration idle_timeout = 60 * kSecond;
  // Hands a request over once its header is in, with a body that streams as
  // the peer sends it, without max_request_body_bytes: the stream's window
  // grows only as the handler reads, so a slow reader holds the peer back.
  bool stream_request_bodies = false;
};

// A request as handlers get it: its body (at most max_request_body_bytes)
// already received whole, readable at any time; `host` from ":authority";
// `ctx` ends when the client resets the stream, the connection goes away or
// the server is closed.
using Request = httpapi::Request;

// "http2: stream closed"
const Error& ErrStreamClosed();
// "http2: response queue full"
const Error& ErrQueueFull();

class Session;
struct Stream;

// The response to one request. Safe to use from any task, also after the
// handler returned: a long poll keeps the writer and answers later. The
// header goes out with the first WriteHeader or Write; End finishes the
// response, and dropping the last reference to an unfinished writer ends it
// too. Writes never wait for the peer: they queue up to
// `response_queue_bytes` and fail with ErrQueueFull beyond, and with
// ErrStreamClosed once the stream is gone.
class ResponseWriter {
 public:
  ResponseWriter(std::shared_ptr<Session> s, std::shared_ptr<Stream> st)
      : session_(std::move(s)), stream_(std::move(st)) {}
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Sends the status and `header`; fails when called twice.
  Error WriteHeader(int status, const httpapi::Header& header = {});
  // Queues body bytes, sending status 200 first when no header went out.
  Error Write(std::string_view data);
  // Like Write, but waits while the queue is full instead of failing.
  Error WriteWait(std::string_view data);
  Error End();

 private:
  const std::shared_ptr<Session> session_;
  const std::shared_ptr<Stream> stream_;
};

using OnRequest = std::function<void(Request req, std::shared_ptr<ResponseWriter> w)>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `on_output` is called, outside the session lock, whenever a writer
  // queued bytes that TakeOutput would now return.
  static Result<std::shared_ptr<Session>> New(const Options& opts, std::string remote_addr, OnRequest on_request,
                                              std::function<void()> on_output);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Feeds bytes from the peer. A protocol error fails the call; GOAWAY is
  // queued and the session wants to close.
  Error Receive(std::span<const uint8_t> data) HV_EXCLUDES(mu_);
  // The next bytes to send (at most about `max`), empty when there are none.
  std::string TakeOutput(size_t max = 64 << 10) HV_EXCLUDES(mu_);
  // The conversation is over: nothing more to read or to send.
  bool WantsClose() HV_EXCLUDES(mu_);
  // Graceful close: GOAWAY naming the last stream taken; those streams may
  // finish, new ones are refused.
  void Shutdown() HV_EXCLUDES(mu_);
  // The connection is gone: every request context ends and every writer
  // fails from now on.
  void Close() HV_EXCLUDES(mu_);
  // Streams open and not yet finished.
  size_t ActiveStreams() HV_EXCLUDES(mu_);
  // Whether the client's preface and first SETTINGS frame are in.
  bool GotSettings() HV_EXCLUDES(mu_);

 private:
  friend class ResponseWriter;
  friend class streamedBody;
  friend struct SessionCallbacks;
  struct Ready {
    Request req;
    std::shared_ptr<Stream> stream;
  };
  Session(const Options& opts, std::string remote_addr, OnRequest on_request, std::function<void()> on_output);

  Error SubmitResponseLocked(Stream& st, int status, const httpapi::Header& header) HV_REQUIRES(mu_);
  void ResumeLocked(Stream& st) HV_REQUIRES(mu_);
  void RejectLocked(Stream& st, int status) HV_REQUIRES(mu_);
  void FinishRequestLocked(const std::shared_ptr<Stream>& st) HV_REQUIRES(mu_);

  const Options opts_;
  const std::string remote_addr_;
  const OnRequest on_request_;
  const std::function<void()> on_output_;
  const std::pair<Context, CancelFunc> conn_ctx_;

  Mutex mu_;
  nghttp2_session* session_ HV_GUARDED_BY(mu_) = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_ HV_GUARDED_BY(mu_);
  std::vector<Ready> ready_ HV_GUARDED_BY(mu_);  // filled by Receive, run after it unlocks
  bool closed_ HV_GUARDED_BY(mu_) = false;
  bool failed_ HV_GUARDED_BY(mu_) = false;  // protocol error: GOAWAY queued
  bool got_settings_ HV_GUARDED_BY(mu_) = false;
  // A streamed body got bytes or ended, or a response queue drained.
  CondVar changed_;
};

}  // namespace halvern::http2serve
