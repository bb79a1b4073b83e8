/*
 * Runs HTTP/2 client requests over one Conn with nghttp2 as the protocol engine. Core holds the
 * session, the open streams and one mutex; a reader thread feeds received bytes to the session,
 * whose callbacks fill ClientStream and wake waiters through cv. RoundTrip submits a request,
 * queues its body and waits for the head, then hands over a StreamBody that drains the rest.
 * Output is pulled from the session by the flusher, so code that submits something under the mutex
 * calls Flush after letting it go. A dead connection ends in Fail, which fails the open streams.
 */
#include "net/httpclient/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/mutex.h"
#include "base/sprintf.h"
#include "net/netio/flusher.h"

namespace halvern::httpclient::http2 {

const Error& ErrNotProcessed() {
  // Allocated once and not destroyed, so the reference stays valid during shutdown.
  static const Error& e = *new Error(Error::New("http2: request not processed"));
  return e;
}

namespace {

// Request body bytes a stream queues ahead of the server's window.
constexpr size_t kSendQueueBytes = 64 << 10;
// Names, values and 32 bytes per field of one response head.
constexpr size_t kMaxResponseHeaderBytes = 1 << 20;

// HTTP/2 carries no reason phrase, so the usual ones are supplied; an unlisted code stands alone,
// as in "302".
std::string StatusText(int code) {
  switch (code) {
    case 200: return "200 OK";
    case 204: return "204 No Content";
    case 400: return "400 Bad Request";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 405: return "405 Method Not Allowed";
    case 413: return "413 Request Entity Too Large";
    case 415: return "415 Unsupported Media Type";
    case 431: return "431 Request Header Fields Too Large";
    case 500: return "500 Internal Server Error";
    case 502: return "502 Bad Gateway";
    case 503: return "503 Service Unavailable";
    case 504: return "504 Gateway Timeout";
    default: return std::to_string(code);
  }
}

std::string_view AsText(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// These describe a single HTTP/1 connection and have no place in HTTP/2; host travels as
// :authority. Expects the name in lower case.
bool HopByHop(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade" || lower_name == "host";
}

// Points into name and value without owning them, so both must outlive the submit call; nghttp2
// copies them there.
nghttp2_nv Field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// One request and its response. Guarded by the connection's mutex.
struct ClientStream {
  int32_t id = -1;
  // Request body not yet handed to nghttp2.
  std::string send;
  size_t send_off = 0;
  bool send_end = false;
  // ReadRequestBody ran dry; nghttp2 asks again only after nghttp2_session_resume_data.
  bool deferred = false;
  // Response.
  bool received = false;  // some frame of this stream arrived
  int status = 0;
  size_t header_bytes = 0;
  httpapi::Header header;
  bool head_done = false;
  std::string body;
  // Bytes before this offset have been read; like the send queue, the buffer is cleared once
  // drained rather than shifted on each read.
  size_t body_off = 0;
  bool eof = false;
  bool closed = false;
  bool released = false;  // the caller is done with the body
  Error err;
};

struct Core {
  explicit Core(std::shared_ptr<netio::Conn> c) : conn(std::move(c)) {}
  ~Core() {
    MutexLock lk(mu);
    nghttp2_session_del(session);
  }

  // Gathers frames until about 64 KiB are ready. The pointer from mem_send is valid only until the
  // next call, hence the copy.
  std::string TakeOutput() HV_EXCLUDES(mu) {
    MutexLock lk(mu);
    std::string out;
    while (session && out.size() < (64 << 10)) {
      const uint8_t* p = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &p);
      if (n <= 0) break;
      out.append(AsText(p, static_cast<size_t>(n)));
    }
    return out;
  }

  // Must run without mu, because flushing calls back into TakeOutput, which locks it.
  void Flush() HV_EXCLUDES(mu) {
    if (Error err = flusher->Flush()) Fail(err);
  }

  // The connection is done: every open stream fails with err, or with
  // ErrNotProcessed when the server never answered it.
  void Fail(const Error& err) HV_EXCLUDES(mu) {
    {
      MutexLock lk(mu);
      if (broken) return;
      broken = err;
      for (auto& [id, st] : streams) {
        st->closed = true;
        if (!st->eof && !st->err) {
          st->err = st->received ? Errorf("http2: %w", err) : Errorf("%w: %w", ErrNotProcessed(), err);
        }
      }
      streams.clear();
      cv.SignalAll();
    }
    (void)conn->Close();
  }

  // Ends one stream from our side.
  void Reset(ClientStream& st, const Error& err) HV_EXCLUDES(mu) {
    {
      MutexLock lk(mu);
      if (!st.closed && st.id > 0) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
      // A response that arrived whole stays readable despite a late cancellation.
      if (!st.eof && !st.err) st.err = err;
      cv.SignalAll();
    }
    Flush();
  }

  const std::shared_ptr<netio::Conn> conn;
  std::unique_ptr<netio::Flusher> flusher;  // set once by New
  Mutex mu;
  CondVar cv;  // a stream or the connection changed
  nghttp2_session* session HV_GUARDED_BY(mu) = nullptr;
  std::map<int32_t, std::shared_ptr<ClientStream>> streams HV_GUARDED_BY(mu);
  Error broken HV_GUARDED_BY(mu);
};

namespace {

// nghttp2 calls these from mem_recv and mem_send, which run under the
// connection's mutex.
Core& CoreOf(void* user) { return *static_cast<Core*>(user); }

// Null for stream 0 and for streams nghttp2 no longer knows, so the callbacks check the result
// before using it.
ClientStream* StreamOf(nghttp2_session* s, int32_t id) {
  return static_cast<ClientStream*>(nghttp2_session_get_stream_user_data(s, id));
}

int OnHeaderH2(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
               const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  CoreOf(user).mu.AssertHeld();
  ClientStream* st = StreamOf(s, frame->hd.stream_id);
  // Fields after the final head are trailers and are dropped.
  if (!st || frame->hd.type != NGHTTP2_HEADERS || st->head_done) return 0;
  st->received = true;
  // The 32 bytes charge for each field's overhead, so many empty fields still reach the limit:
  // ":status" with "200" costs 7 + 3 + 32 = 42.
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > kMaxResponseHeaderBytes) {
    st->err = Error::New("http2: response header too large");
    // Resets this stream alone; the other requests on the connection go on.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  const std::string_view n = AsText(name, namelen), v = AsText(value, valuelen);
  if (n == ":status") {
    st->status = std::atoi(std::string(v).c_str());
  } else if (!n.empty() && n[0] != ':') {
    st->header.Add(n, std::string(v));
  }
  return 0;
}

int OnFrameH2(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
  Core& c = CoreOf(user);
  c.mu.AssertHeld();
  ClientStream* st = StreamOf(s, frame->hd.stream_id);
  if (!st) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !st->head_done) {
    // The head is final from 200 up. A 103, for example, is wiped so that its fields do not mix
    // with those of the real answer.
    if (st->status >= 200) {
      st->head_done = true;
    } else {  // an interim answer; the final one follows
      st->status = 0;
      st->header = {};
      st->header_bytes = 0;
    }
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && st->head_done) {
    st->eof = true;
  }
  c.cv.SignalAll();
  return 0;
}

int OnDataH2(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  Core& c = CoreOf(user);
  c.mu.AssertHeld();
  ClientStream* st = StreamOf(s, id);
  if (!st || st->released) {
    // With automatic window updates off, discarded bytes must be reported too, or the connection's
    // window would shrink for the other streams.
    nghttp2_session_consume(s, id, len);
    return 0;
  }
  st->received = true;
  st->body.append(AsText(data, len));
  c.cv.SignalAll();
  return 0;
}

int OnCloseH2(nghttp2_session*, int32_t id, uint32_t code, void* user) {
  Core& c = CoreOf(user);
  c.mu.AssertHeld();
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  ClientStream& st = *it->second;
  st.closed = true;
  if (!st.eof && !st.err) {
    // REFUSED_STREAM promises that the server did nothing with the request, which sets it apart
    // from a failure midway.
    if (code == NGHTTP2_REFUSED_STREAM && !st.received) {
      st.err = ErrNotProcessed();
    } else if (code != NGHTTP2_NO_ERROR) {
      st.err = Errorf("http2: stream error %s", nghttp2_http2_strerror(code));
    } else {
      st.err = Error::New("http2: stream ended before the response did");
    }
  }
  c.streams.erase(it);
  c.cv.SignalAll();
  return 0;
}

// Feeds nghttp2 when it can send DATA. With 20000 bytes queued and len 16384 it hands over 16384,
// then 3616. EOF is raised only when the queue is drained and send_end is set, if need be with
// zero bytes.
ssize_t ReadRequestBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                        nghttp2_data_source* src, void* user) {
  Core& c = CoreOf(user);
  c.mu.AssertHeld();
  auto* st = static_cast<ClientStream*>(src->ptr);
  const size_t avail = st->send.size() - st->send_off;
  if (avail == 0 && !st->send_end) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const size_t n = std::min(len, avail);
  std::copy_n(st->send.data() + st->send_off, n, buf);
  st->send_off += n;
  if (st->send_off == st->send.size()) {
    st->send.clear();
    st->send_off = 0;
    if (st->send_end) *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  c.cv.SignalAll();  // room for more of the body
  return static_cast<ssize_t>(n);
}

// A response body read from the stream's buffer; each read opens the
// window by what it took.
class StreamBody final : public Body {
 public:
  StreamBody(std::shared_ptr<ClientConn> conn, std::shared_ptr<Core> core, std::shared_ptr<ClientStream> st,
             std::function<bool()> stop_watch)
      : conn_(std::move(conn)), core_(std::move(core)), st_(std::move(st)), stop_watch_(std::move(stop_watch)) {}
  ~StreamBody() override { (void)Close(); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = 0;
    {
      MutexLock lk(core_->mu);
      ClientStream& st = *st_;
      if (st.released) return netio::ErrClosed();
      while (st.body_off == st.body.size() && !st.eof && !st.err) core_->cv.Wait(core_->mu);
      // An error cuts in ahead of buffered bytes, whereas a complete response is read out in full
      // even if an error followed.
      if (st.err && !st.eof) return Done(st.err);
      if (st.body_off == st.body.size()) return Done(netio::ErrEOF());
      n = std::min(buf.size(), st.body.size() - st.body_off);
      std::copy_n(st.body.data() + st.body_off, n, buf.data());
      st.body_off += n;
      if (st.body_off == st.body.size()) {
        st.body.clear();
        st.body_off = 0;
      }
      // Credits n bytes to both the stream's and the connection's window; the Flush below sends
      // any resulting update.
      if (core_->session) nghttp2_session_consume(core_->session, st.id, n);
    }
    core_->Flush();
    return n;
  }

  Error Close() override {
    {
      MutexLock lk(core_->mu);
      ClientStream& st = *st_;
      if (st.released) return Error();
      st.released = true;
      if (!st.closed) nghttp2_submit_rst_stream(core_->session, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
      // What nobody will read goes back to the connection's window.
      nghttp2_session_consume(core_->session, st.id, st.body.size() - st.body_off);
      st.body.clear();
      st.body_off = 0;
    }
    stop_watch_();
    core_->Flush();
    return Error();
  }

 private:
  Error Done(const Error& err) {
    stop_watch_();
    return err;
  }

  // Keeps the ClientConn, and with it the reader thread, alive while a body is open.
  const std::shared_ptr<ClientConn> conn_;
  const std::shared_ptr<Core> core_;
  const std::shared_ptr<ClientStream> st_;
  const std::function<bool()> stop_watch_;
};

}  // namespace

Result<std::shared_ptr<ClientConn>> ClientConn::New(std::shared_ptr<netio::Conn> conn) {
  auto core = std::make_shared<Core>(conn);
  // The flusher belongs to the Core; a shared_ptr in its callback would form a cycle and neither
  // would be freed.
  std::weak_ptr<Core> weak = core;
  core->flusher = std::make_unique<netio::Flusher>(conn, [weak]() -> std::string {
    std::shared_ptr<Core> c = weak.lock();
    return c ? c->TakeOutput() : std::string();
  });
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_option* opt = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0 || nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return Error::New("http2: out of memory");
  }
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeaderH2);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameH2);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataH2);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnCloseH2);
  // Window credit is returned only through nghttp2_session_consume, which ties the server's pace
  // to the reader's.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  Error err;
  {
    MutexLock lk(core->mu);
    int rv = nghttp2_session_client_new2(&core->session, cbs, core.get(), opt);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindowBytes},
    };
    if (rv == 0) rv = nghttp2_submit_settings(core->session, NGHTTP2_FLAG_NONE, settings, 2);
    // Stream 0 means the connection as a whole, whose window the SETTINGS entry above does not
    // change.
    if (rv == 0) rv = nghttp2_session_set_local_window_size(core->session, NGHTTP2_FLAG_NONE, 0, kConnWindowBytes);
    if (rv != 0) err = Errorf("http2: %s", nghttp2_strerror(rv));
  }
  // The session keeps its own copies, so both can go on either outcome.
  nghttp2_session_callbacks_del(cbs);
  nghttp2_option_del(opt);
  if (err) {
    (void)conn->Close();
    return err;
  }
  std::shared_ptr<ClientConn> cc(new ClientConn(std::move(conn), core));
  core->Flush();
  return cc;
}

ClientConn::ClientConn(std::shared_ptr<netio::Conn> conn, std::shared_ptr<Core> core)
    : conn_(std::move(conn)), core_(std::move(core)) {
  reader_ = Go("h2-client-read", [core = core_] {
    std::vector<uint8_t> buf(32 << 10);
    for (;;) {
      Result<size_t> n = core->conn->Read(buf);
      if (!n.ok()) {
        core->Fail(Is(n.error(), netio::ErrEOF()) ? Error::New("http2: server closed the connection") : n.error());
        return;
      }
      Error err;
      bool done = false;
      {
        MutexLock lk(core->mu);
        const ssize_t rv = nghttp2_session_mem_recv(core->session, buf.data(), *n);
        if (rv < 0) err = Errorf("http2: %s", nghttp2_strerror(static_cast<int>(rv)));
        // Both are zero once the session is finished, for instance after GOAWAY with no stream
        // left.
        done = nghttp2_session_want_read(core->session) == 0 && nghttp2_session_want_write(core->session) == 0;
      }
      // Sends what the session queued while receiving, such as acknowledgements, before a failure
      // closes the connection.
      core->Flush();
      if (err || done) {
        core->Fail(err ? err : Error::New("http2: connection closed after GOAWAY"));
        return;
      }
    }
  });
}

ClientConn::~ClientConn() {
  (void)conn_->Close();
  // The Close above is what ends the reader's blocked Read; joining first could wait forever.
  reader_.Join();
}

bool ClientConn::CanTakeRequest() const {
  MutexLock lk(core_->mu);
  // False after GOAWAY or when stream ids run out. The answer can be stale at once, so RoundTrip
  // handles a refusal itself.
  return !core_->broken && nghttp2_session_check_request_allowed(core_->session) != 0;
}

namespace {

Error SendBody(Core& core, ClientStream& st, Body& body) {
  std::vector<uint8_t> chunk(16 << 10);
  for (;;) {
    // Read without the mutex, since the body may block for long and the other streams need it.
    Result<size_t> n = body.Read(chunk);
    const bool end = !n.ok() && Is(n.error(), netio::ErrEOF());
    if (!n.ok() && !end) return Errorf("reading request body: %w", n.error());
    {
      MutexLock lk(core.mu);
      while (st.send.size() - st.send_off >= kSendQueueBytes && !st.closed && !st.err) core.cv.Wait(core.mu);
      // The server answered before taking the whole body: stop sending.
      if (st.closed || st.err) return Error();
      if (end) {
        st.send_end = true;
      } else {
        // The wait lets up to 65535 queued bytes pass, so with a 16384-byte chunk the queue peaks
        // at 81919.
        st.send.append(reinterpret_cast<const char*>(chunk.data()), *n);
      }
      if (st.deferred) {
        st.deferred = false;
        // A deferred stream stays silent until resumed, even with new bytes queued.
        nghttp2_session_resume_data(core.session, st.id);
      }
    }
    core.Flush();
    if (end) return Error();
  }
}

}  // namespace

Result<Response> ClientConn::RoundTrip(Request& req) {
  auto st = std::make_shared<ClientStream>();
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", req.method}, {":scheme", req.url.scheme.empty() ? "https" : req.url.scheme},
      {":authority", req.header.Has("Host") ? req.header.Get("Host") : req.url.host},
      {":path", req.url.RequestURI()}};
  for (const auto& [name, values] : req.header.Fields()) {
    std::string lower = ascii::Lower(name);
    // The length is written below from req.content_length, so a copy from the header could
    // contradict it.
    if (HopByHop(lower) || lower == "content-length") continue;
    for (const auto& v : values) fields.emplace_back(lower, v);
  }
  if (req.body && req.content_length >= 0) fields.emplace_back("content-length", std::to_string(req.content_length));
  std::vector<nghttp2_nv> nva;
  // The entries point into fields, which therefore must not change until the request is submitted.
  for (const auto& [n, v] : fields) nva.push_back(Field(n, v));
  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = ReadRequestBody;
  {
    MutexLock lk(core_->mu);
    if (core_->broken) return Errorf("%w: %w", ErrNotProcessed(), core_->broken);
    const int32_t id = nghttp2_submit_request(core_->session, nullptr, nva.data(), nva.size(),
                                              req.body ? &provider : nullptr, st.get());
    if (id < 0) {
      // The connection's stream ids are used up and nothing was sent, so the request counts as not
      // processed.
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) return ErrNotProcessed();
      return Errorf("http2: %s", nghttp2_strerror(id));
    }
    st->id = id;
    core_->streams[id] = st;
  }
  core_->Flush();

  const Context ctx = req.ctx;
  // Cancellation has to wake this call from outside; the lambda owns its core, st and ctx, because
  // the watch can outlast RoundTrip.
  std::function<bool()> stop_watch =
      AfterFunc(ctx, [core = core_, st, ctx] { core->Reset(*st, ctx.Err()); });
  if (req.body) {
    Error err = SendBody(*core_, *st, *req.body);
    (void)req.body->Close();
    if (err) {
      stop_watch();
      core_->Reset(*st, err);
      return err;
    }
  }
  Response res;
  Error err;
  {
    MutexLock lk(core_->mu);
    while (!st->head_done && !st->err) core_->cv.Wait(core_->mu);
    // A head that arrived wins over a later error, which the body's Read will report.
    if (st->head_done) {
      res.status_code = st->status;
      res.status = StatusText(st->status);
      res.header = std::move(st->header);
    } else {
      err = st->err;
    }
  }
  if (err) {
    stop_watch();
    core_->Reset(*st, err);
    return err;
  }
  const std::string length = res.header.Get("Content-Length");
  int64_t n = -1;
  if (!length.empty() && std::from_chars(length.data(), length.data() + length.size(), n).ec != std::errc()) n = -1;
  res.content_length = n;
  // The watch moves into the body, so cancelling the context still ends a response being streamed.
  res.body = std::make_unique<StreamBody>(shared_from_this(), core_, st, std::move(stop_watch));
  return res;
}

}  // namespace halvern::httpclient::http2
