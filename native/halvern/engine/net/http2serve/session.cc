/*
 * Runs the server side of one HTTP/2 connection on top of nghttp2, without touching a socket.
 * Receive feeds the peer's bytes to nghttp2, whose callbacks build up Streams; finished requests
 * gather in ready_ and are handed out after the mutex is released. Handlers answer through
 * ResponseWriter, which fills a per-stream queue that ReadQueued drains while TakeOutput collects
 * frames. One mutex guards the nghttp2 session and its streams, and changed_ wakes tasks waiting
 * for body bytes or queue room. on_output_ is called with the mutex free, because sending leads
 * back into TakeOutput, which locks it.
 */
#include "net/http2serve/session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <string_view>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "net/netio/conn.h"

namespace halvern::http2serve {

// One request stream and its response. Every field is guarded by the
// owning session's mutex.
struct Stream {
  int32_t id = 0;
  Request req;
  std::string body;
  // Ends req.ctx, so that a handler can notice when the peer resets the stream.
  CancelFunc cancel;
  size_t header_bytes = 0;
  int rejected = 0;  // 413 or 431 once the request was refused
  bool finished = false;  // handed to a handler or refused
  bool no_body = false;   // HEAD, 1xx, 204, 304: body bytes are dropped
  // Response.
  bool header_sent = false;
  // Response bytes not yet framed start at queue_off; those before it have been sent. The unsent
  // amount is therefore queue.size() - queue_off, not queue.size().
  std::string queue;
  size_t queue_off = 0;
  bool ended = false;
  bool deferred = false;  // nghttp2 waits for resume_data
  // Set when the stream has left streams_. Writers and bodies may still hold the Stream then, and
  // must not pass its id to nghttp2 any more.
  bool closed = false;
  // A streamed request body (Options::stream_request_bodies): bytes received
  // and not yet read; the peer's end of the body; the handler closed it.
  std::string pending;
  bool body_eof = false;
  bool body_abandoned = false;
};

// The object is allocated once and never destroyed, so a task still running while the process
// exits can compare against it.
const Error& ErrStreamClosed() {
  static const Error& e = *new Error(Error::New("http2: stream closed"));
  return e;
}

const Error& ErrQueueFull() {
  static const Error& e = *new Error(Error::New("http2: response queue full"));
  return e;
}

namespace {

// Room a drained response queue keeps for the next message.
constexpr size_t kKeptQueueBytes = 4 << 10;

std::string_view AsText(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// The result points into name and value, so both must outlive its use. The casts are there because
// nghttp2_nv has non-const pointers; nghttp2 does not write through them.
nghttp2_nv Field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// Fields that belong to one HTTP/1 hop and are malformed in HTTP/2.
bool ConnectionSpecific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade";
}

std::string StatusBody(int status) {
  return status == 413 ? "413 Request Entity Too Large\n" : "431 Request Header Fields Too Large\n";
}

// Called by nghttp2 when it wants DATA for a stream. With nothing queued and the response still
// open it defers the stream, and nghttp2 does not ask again until ResumeLocked.
ssize_t ReadQueued(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                   nghttp2_data_source* src, void*) {
  auto* st = static_cast<Stream*>(src->ptr);
  const size_t avail = st->queue.size() - st->queue_off;
  if (avail == 0 && !st->ended) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  // May be 0 when the response ended with an empty queue; the EOF flag below then yields an empty
  // DATA frame that ends the stream.
  const size_t n = std::min(len, avail);
  std::copy_n(st->queue.data() + st->queue_off, n, buf);
  st->queue_off += n;
  if (st->queue_off == st->queue.size()) {
    // An idle stream keeps no room a large message made.
    if (st->queue.capacity() > kKeptQueueBytes) {
      // clear() would keep the capacity, so the buffer is swapped with an empty string to give the
      // memory back.
      std::string().swap(st->queue);
    } else {
      st->queue.clear();
    }
    st->queue_off = 0;
    if (st->ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (st->queue_off > st->queue.size() / 2) {
    // Dropping the sent part only once it exceeds half keeps the copying cheap: with 100 bytes and
    // an offset of 60, the 40 left are moved to the front. At an offset of 50 nothing moves yet.
    st->queue.erase(0, st->queue_off);
    st->queue_off = 0;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

// nghttp2 calls these from inside mem_recv and mem_send, which the session
// only calls with its mutex held.
struct SessionCallbacks {
  static Session& Of(void* user) { return *static_cast<Session*>(user); }

  static std::shared_ptr<Stream> Find(Session& s, int32_t id) HV_REQUIRES(s.mu_) {
    auto it = s.streams_.find(id);
    return it == s.streams_.end() ? nullptr : it->second;
  }

  static int BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Session& s = Of(user);
    s.mu_.AssertHeld();
    // Only a HEADERS frame that opens a request creates a Stream; trailers have another category
    // and are passed over.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<Stream>();
    st->id = frame->hd.stream_id;
    // Derived from the connection's context, so cancelling that one ends every request on the
    // connection.
    auto [ctx, cancel] = WithCancel(s.conn_ctx_.first);
    st->req.ctx = ctx;
    st->cancel = cancel;
    st->req.remote_addr = s.remote_addr_;
    st->req.proto_major = 2;
    s.streams_[st->id] = st;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    Session& s = Of(user);
    s.mu_.AssertHeld();
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    std::shared_ptr<Stream> st = Find(s, frame->hd.stream_id);
    if (!st || st->rejected) return 0;
    // Counts each field as HTTP/2 defines the header list size: name plus value plus 32 bytes of
    // overhead.
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > s.opts_.max_header_list_bytes) {
      // Only marks the request here, since the header block is still being decoded. OnFrame sends
      // the 431 once the block is complete, and later fields are dropped above.
      st->rejected = 431;
      st->req.header = {};
      return 0;
    }
    const std::string_view n = AsText(name, namelen), v = AsText(value, valuelen);
    if (n == ":method") {
      st->req.method = std::string(v);
      st->no_body = v == "HEAD";
    } else if (n == ":path") {
      // Splits at the first question mark: "/a/b?q=1" gives path "/a/b" and query "q=1". Without
      // one, substr(0, npos) takes the whole value as the path.
      const size_t q = v.find('?');
      st->req.path = std::string(v.substr(0, q));
      st->req.raw_query = q == std::string_view::npos ? std::string() : std::string(v.substr(q + 1));
    } else if (n == ":authority") {
      st->req.host = std::string(v);
    } else if (!n.empty() && n[0] != ':') {
      st->req.header.Add(n, std::string(v));
    }
    return 0;
  }

  static int OnData(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    Session& s = Of(user);
    s.mu_.AssertHeld();
    std::shared_ptr<Stream> st = Find(s, id);
    if (s.opts_.stream_request_bodies) {
      // Bytes nobody will read give their window back at once.
      if (!st || st->rejected || st->body_abandoned) {
        (void)nghttp2_session_consume(ng, id, len);
        return 0;
      }
      // The peer gets window back only for bytes that are consumed, so pending cannot outgrow the
      // window it was granted.
      st->pending.append(AsText(data, len));
      s.changed_.SignalAll();
      return 0;
    }
    if (!st || st->rejected) return 0;
    // Checked before appending, so the body never exceeds the limit. With a limit of 1000, a body
    // of exactly 1000 bytes is accepted.
    if (st->body.size() + len > s.opts_.max_request_body_bytes) {
      st->body.clear();
      s.RejectLocked(*st, 413);
      return 0;
    }
    st->body.append(AsText(data, len));
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Session& s = Of(user);
    s.mu_.AssertHeld();
    // An ACK merely answers the server's own SETTINGS; the peer's own frame is what ends the
    // settings deadline in ServeConn.
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) s.got_settings_ = true;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    std::shared_ptr<Stream> st = Find(s, frame->hd.stream_id);
    if (st && s.opts_.stream_request_bodies && !st->rejected) {
      // With streamed bodies the request is ready as soon as its header is in, before any DATA.
      // finished keeps later frames from handing it out twice.
      if (!st->finished) s.FinishRequestLocked(st);
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        st->body_eof = true;
        s.changed_.SignalAll();
      }
      return 0;
    }
    if (!st || st->finished) return 0;
    if (st->rejected) {
      s.RejectLocked(*st, st->rejected);
    } else if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      // Otherwise the request waits for the end of the stream, which may come on the HEADERS, the
      // last DATA or the trailers.
      s.FinishRequestLocked(st);
    }
    return 0;
  }

  // Runs for a normal end as well as a reset. The flag is set before the cancel, so whoever is
  // woken by the context finds the stream closed.
  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    Session& s = Of(user);
    s.mu_.AssertHeld();
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    it->second->closed = true;
    it->second->cancel();
    s.streams_.erase(it);
    s.changed_.SignalAll();
    return 0;
  }
};

// Creates the session and queues its SETTINGS, which go out with the first TakeOutput. On failure
// the partly built session is dropped and the error returned.
Result<std::shared_ptr<Session>> Session::New(const Options& opts, std::string remote_addr, OnRequest on_request,
                                              std::function<void()> on_output) {
  std::shared_ptr<Session> s(new Session(opts, std::move(remote_addr), std::move(on_request), std::move(on_output)));
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return Error::New("http2: out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, SessionCallbacks::BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, SessionCallbacks::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, SessionCallbacks::OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, SessionCallbacks::OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, SessionCallbacks::OnClose);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return Error::New("http2: out of memory");
  }
  // Bounds the table used to compress response headers; the SETTINGS entry below bounds the one
  // for the peer's request headers.
  nghttp2_option_set_max_deflate_dynamic_table_size(option, opts.header_table_bytes);
  // Streamed bodies grant window as the handler reads them.
  if (opts.stream_request_bodies) nghttp2_option_set_no_auto_window_update(option, 1);
  MutexLock lk(s->mu_);
  const int rv = nghttp2_session_server_new2(&s->session_, cbs, s.get(), option);
  // nghttp2 copies what it needs from both objects, so they can be freed here whether or not the
  // session was created.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Errorf("http2: %s", nghttp2_strerror(rv));
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts.max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, opts.max_header_list_bytes},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, opts.initial_window_bytes},
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, opts.header_table_bytes},
  };
  if (int err = nghttp2_submit_settings(s->session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)); err != 0) {
    return Errorf("http2: %s", nghttp2_strerror(err));
  }
  if (opts.stream_request_bodies) {
    // One stream that does not read must not hold up the others' bodies.
    const uint64_t conn_window = uint64_t(opts.initial_window_bytes) * std::max<uint32_t>(opts.max_concurrent_streams, 1);
    // The window of stream 0 covers the whole connection: 1024 bytes times 250 streams gives
    // 256000. The product is computed in 64 bits and capped at 1 << 30, which fits the signed
    // 32-bit argument.
    const int32_t w = int32_t(std::min<uint64_t>(conn_window, 1 << 30));
    if (int err = nghttp2_session_set_local_window_size(s->session_, NGHTTP2_FLAG_NONE, 0, w); err != 0) {
      return Errorf("http2: %s", nghttp2_strerror(err));
    }
  }
  return s;
}

Session::Session(const Options& opts, std::string remote_addr, OnRequest on_request, std::function<void()> on_output)
    : opts_(opts),
      remote_addr_(std::move(remote_addr)),
      on_request_(std::move(on_request)),
      on_output_(std::move(on_output)),
      conn_ctx_(WithCancel(Background())) {}

Session::~Session() {
  conn_ctx_.second();
  MutexLock lk(mu_);
  nghttp2_session_del(session_);
}

// Processes input on the reader's task. Requests completed before an error in the same input are
// still handed out, and the error tells the caller to stop reading.
Error Session::Receive(std::span<const uint8_t> data) {
  std::vector<Ready> ready;
  Error err;
  {
    MutexLock lk(mu_);
    if (closed_ || failed_) return ErrStreamClosed();
    const ssize_t rv = nghttp2_session_mem_recv(session_, data.data(), data.size());
    if (rv < 0) {
      failed_ = true;
      // Queues a GOAWAY rather than sending it, so the caller still has to flush before closing
      // the connection.
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      err = Errorf("http2: %s", nghttp2_strerror(static_cast<int>(rv)));
    }
    ready.swap(ready_);
  }
  // The mutex is free here because on_request_ may answer at once, as ServeConn does with a 503
  // when the pool refuses the task, and that locks it again.
  for (Ready& r : ready) on_request_(std::move(r.req), std::make_shared<ResponseWriter>(shared_from_this(), r.stream));
  return err;
}

// Collects frames ready to send. max is checked between pieces, so the result can exceed it by
// part of the last one: with max 100, two pieces of 60 bytes return 120. An empty result means
// that nothing was ready.
std::string Session::TakeOutput(size_t max) {
  MutexLock lk(mu_);
  std::string out;
  if (closed_) return out;
  while (out.size() < max) {
    const uint8_t* p = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &p);
    if (n < 0) {
      failed_ = true;
      break;
    }
    if (n == 0) break;
    // Copied at once, because the memory behind p is valid only until the next nghttp2 call.
    out.append(AsText(p, static_cast<size_t>(n)));
  }
  // ReadQueued may have drained queues during the loop, so a WriteWait blocked on a full one
  // checks again.
  changed_.SignalAll();
  return out;
}

// True once there is nothing left to exchange. After a failure it stays false until the queued
// GOAWAY has been taken, so the peer still learns the reason.
bool Session::WantsClose() {
  MutexLock lk(mu_);
  return closed_ || (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) ||
         (failed_ && nghttp2_session_want_write(session_) == 0);
}

// Announces the end without cutting anything off: GOAWAY names the last stream taken on, and
// streams already open run to completion. It does nothing once the session has failed or closed.
void Session::Shutdown() {
  {
    MutexLock lk(mu_);
    if (closed_ || failed_) return;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
  }
  on_output_();
}

// Ends the session at once. Streams are marked before they are dropped, since writers and bodies
// keep their own references and look at that flag; the signal wakes those that are blocked.
void Session::Close() {
  {
    MutexLock lk(mu_);
    closed_ = true;
    for (auto& [id, st] : streams_) st->closed = true;
    streams_.clear();
    changed_.SignalAll();
  }
  conn_ctx_.second();
}

// Counts streams until nghttp2 closes them, including those whose handler has returned but whose
// response is not fully sent. ServeConn relies on this to keep a quiet connection open.
size_t Session::ActiveStreams() {
  MutexLock lk(mu_);
  return streams_.size();
}

bool Session::GotSettings() {
  MutexLock lk(mu_);
  return got_settings_;
}

// Reads a request body as its DATA frames arrive, granting the peer window
// for what was read.
class streamedBody final : public httpapi::Body {
 public:
  streamedBody(std::shared_ptr<Session> s, std::shared_ptr<Stream> st) : s_(std::move(s)), st_(std::move(st)) {}
  ~streamedBody() override { (void)Close(); }

  // Blocks until there are bytes, the body ends, or the stream, session or body is closed. Bytes
  // already received are delivered before an end or an error is reported.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = 0;
    {
      MutexLock lk(s_->mu_);
      Stream& st = *st_;
      while (st.pending.empty() && !st.body_eof && !st.closed && !st.body_abandoned && !s_->closed_) {
        s_->changed_.Wait(s_->mu_);
      }
      if (st.pending.empty()) {
        if (st.body_eof) return netio::ErrEOF();
        return ErrStreamClosed();
      }
      n = std::min(buf.size(), st.pending.size());
      std::copy_n(st.pending.data(), n, buf.data());
      st.pending.erase(0, n);
      // Tells nghttp2 that n bytes are used, which lets the peer send more. The id is no longer
      // valid once the stream has closed, hence the check.
      if (!st.closed && !s_->closed_) (void)nghttp2_session_consume(s_->session_, st.id, n);
    }
    s_->on_output_();  // the WINDOW_UPDATE
    return n;
  }

  // Gives up the rest of the body. Unread bytes return their window, because the connection's
  // window is shared and would otherwise shrink for other streams. A second call does nothing, so
  // the destructor can call it again.
  halvern::Error Close() override {
    {
      MutexLock lk(s_->mu_);
      Stream& st = *st_;
      if (st.body_abandoned) return halvern::Error();
      st.body_abandoned = true;
      if (!st.pending.empty() && !st.closed && !s_->closed_) {
        (void)nghttp2_session_consume(s_->session_, st.id, st.pending.size());
      }
      st.pending.clear();
      s_->changed_.SignalAll();
    }
    s_->on_output_();
    return halvern::Error();
  }

 private:
  const std::shared_ptr<Session> s_;
  const std::shared_ptr<Stream> st_;
};

// Turns a stream into a request for the handler. It only queues it in ready_, since this runs
// inside an nghttp2 callback with the mutex held.
void Session::FinishRequestLocked(const std::shared_ptr<Stream>& st) {
  st->finished = true;
  if (opts_.stream_request_bodies) {
    // A streamed body has no known length unless the peer declared one, so -1 stands until a valid
    // Content-Length is parsed.
    st->req.content_length = -1;
    if (const std::string cl = st->req.header.Get("Content-Length"); !cl.empty()) {
      int64_t v = 0;
      // Eighteen digits always fit in int64_t, so the sum below cannot overflow. A value such as
      // "12a" clears ok at the letter and leaves the length at -1.
      bool ok = cl.size() <= 18;
      for (char c : cl) ok = ok && c >= '0' && c <= '9' && ((v = v * 10 + (c - '0')), true);
      if (ok) st->req.content_length = v;
    }
    st->req.body = std::make_shared<streamedBody>(shared_from_this(), st);
  } else {
    st->req.content_length = static_cast<int64_t>(st->body.size());
    st->req.body = httpapi::StringBody(std::move(st->body));
  }
  ready_.push_back(Ready{std::move(st->req), st});
}

// Answers on the session's own account, without a handler. Queue and ended are set before
// submitting, so the first read finds the whole body and its end; for a HEAD request the submit
// empties the queue again.
void Session::RejectLocked(Stream& st, int status) {
  if (st.finished) return;
  st.finished = true;
  st.queue = StatusBody(status);
  st.ended = true;
  httpapi::Header h;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  (void)SubmitResponseLocked(st, status, h);
}

Error Session::SubmitResponseLocked(Stream& st, int status, const httpapi::Header& header) {
  if (st.header_sent) return Error::New("http2: response header already written");
  if (status < 100 || status > 999) return Errorf("http2: invalid status %d", status);
  // Set before nghttp2 is asked, so a submit that fails is not tried a second time.
  st.header_sent = true;
  if (status < 200 || status == 204 || status == 304) st.no_body = true;
  if (st.no_body) {
    st.queue.clear();
    st.queue_off = 0;
  }
  // The status comes first because HTTP/2 requires pseudo-header fields before regular ones; names
  // are lowercased below for the same protocol.
  std::vector<std::pair<std::string, std::string>> fields = {{":status", std::to_string(status)}};
  for (const auto& [name, values] : header.Fields()) {
    std::string lower = ascii::Lower(name);
    if (ConnectionSpecific(lower)) continue;
    for (const std::string& v : values) fields.emplace_back(lower, v);
  }
  // Built only after fields is complete: the entries point into its strings, and a growing vector
  // would move them. nghttp2 copies names and values on submit, so both vectors may go afterwards.
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : fields) nva.push_back(Field(n, v));
  nghttp2_data_provider provider{};
  // A plain pointer is enough: streams_ keeps the Stream alive until nghttp2 closes it, and after
  // Close no more output is produced.
  provider.source.ptr = &st;
  provider.read_callback = ReadQueued;
  if (int rv = nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), &provider); rv != 0) {
    return Errorf("http2: %s", nghttp2_strerror(rv));
  }
  return Error();
}

// Needed after adding bytes or ending the response. nghttp2 accepts a resume only for a deferred
// stream, so the flag is cleared with it and the next empty read sets it again.
void Session::ResumeLocked(Stream& st) {
  if (!st.deferred) return;
  st.deferred = false;
  nghttp2_session_resume_data(session_, st.id);
}

// Dropping the last reference ends the response, so a handler that returns without End, or without
// writing at all, does not leave the stream open.
ResponseWriter::~ResponseWriter() { (void)End(); }

Error ResponseWriter::WriteHeader(int status, const httpapi::Header& header) {
  {
    MutexLock lk(session_->mu_);
    if (session_->closed_ || stream_->closed) return ErrStreamClosed();
    HV_RETURN_IF_ERROR(session_->SubmitResponseLocked(*stream_, status, header));
  }
  session_->on_output_();
  return Error();
}

// Takes all of data or none of it, and never waits for room. The first call sends a 200 header if
// none was written; for a response without a body the bytes are dropped and the call succeeds.
Error ResponseWriter::Write(std::string_view data) {
  {
    MutexLock lk(session_->mu_);
    Stream& st = *stream_;
    if (session_->closed_ || st.closed || st.ended) return ErrStreamClosed();
    if (!st.header_sent) HV_RETURN_IF_ERROR(session_->SubmitResponseLocked(st, 200, {}));
    if (st.no_body || data.empty()) return Error();
    if (st.queue.size() - st.queue_off + data.size() > session_->opts_.response_queue_bytes) return ErrQueueFull();
    st.queue.append(data);
    session_->ResumeLocked(st);
  }
  session_->on_output_();
  return Error();
}

// Waits for room instead of failing, and splits data to fit: with a limit of 8 and each part sent
// before the next, 20 bytes go in as 8, 8 and 4. An error may therefore come after part of the
// data was queued.
Error ResponseWriter::WriteWait(std::string_view data) {
  // At least 1, since with a limit of 0 no room would ever appear.
  const size_t limit = std::max<size_t>(session_->opts_.response_queue_bytes, 1);
  while (!data.empty()) {
    size_t n = 0;
    {
      MutexLock lk(session_->mu_);
      Stream& st = *stream_;
      if (!st.header_sent) HV_RETURN_IF_ERROR(session_->SubmitResponseLocked(st, 200, {}));
      for (;;) {
        // Checked again after each wake-up, because changed_ is shared by all streams and also
        // signals closing.
        if (session_->closed_ || st.closed || st.ended) return ErrStreamClosed();
        if (st.no_body) return Error();
        if (st.queue.size() - st.queue_off < limit) break;
        session_->changed_.Wait(session_->mu_);
      }
      n = std::min(data.size(), limit - (st.queue.size() - st.queue_off));
      st.queue.append(data.substr(0, n));
      session_->ResumeLocked(st);
    }
    data.remove_prefix(n);
    session_->on_output_();
  }
  return Error();
}

// Marks the end; bytes still queued are sent first, and ReadQueued then flags the last frame.
// Without a header so far, the peer gets an empty 200.
Error ResponseWriter::End() {
  {
    MutexLock lk(session_->mu_);
    Stream& st = *stream_;
    // Tested before the closed state, so ending twice succeeds even if the stream has closed in
    // between.
    if (st.ended) return Error();
    if (session_->closed_ || st.closed) return ErrStreamClosed();
    if (!st.header_sent) HV_RETURN_IF_ERROR(session_->SubmitResponseLocked(st, 200, {}));
    st.ended = true;
    session_->ResumeLocked(st);
  }
  session_->on_output_();
  return Error();
}

}  // namespace halvern::http2serve
