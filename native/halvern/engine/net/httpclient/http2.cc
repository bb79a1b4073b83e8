#include "net/httpclient/http2.h"

#include <nghttp2/nghttp2.h>

#include <functional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/sprintf.h"

namespace halvern::httpclient::http2 {
namespace {

std::string statusText(int code) {
  switch (code) {
    case 200: return "200 OK";
    case 400: return "400 Bad Request";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 405: return "405 Method Not Allowed";
    case 413: return "413 Request Entity Too Large";
    case 415: return "415 Unsupported Media Type";
    case 500: return "500 Internal Server Error";
    case 502: return "502 Bad Gateway";
    case 503: return "503 Service Unavailable";
    case 504: return "504 Gateway Timeout";
    default: return std::to_string(code);
  }
}

// Everything one exchange shares with nghttp2's callbacks.
struct Exchange {
  netio::Conn* conn = nullptr;
  int32_t stream = -1;
  bool received = false;  // a frame of this stream arrived
  std::string reqBody;
  size_t reqOff = 0;
  Response res;
  std::string resBody;
  bool closed = false;
  uint32_t closeCode = 0;
  Error ioErr;
};

ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
  auto* x = static_cast<Exchange*>(user);
  Result<size_t> n = x->conn->Write(std::span<const uint8_t>(data, len));
  if (!n.ok()) {
    x->ioErr = n.error();
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return static_cast<ssize_t>(len);
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != x->stream) return 0;
  x->received = true;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    x->res.status_code = std::atoi(v.c_str());
    x->res.status = statusText(x->res.status_code);
  } else if (!n.empty() && n[0] != ':') {
    x->res.header.Add(n, v);
  }
  return 0;
}

int onData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (stream != x->stream) return 0;
  x->received = true;
  if (x->resBody.size() + len > kMaxBodyBytes) return NGHTTP2_ERR_CALLBACK_FAILURE;
  x->resBody.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int onStreamClose(nghttp2_session*, int32_t stream, uint32_t code, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (stream == x->stream) {
    x->closed = true;
    x->closeCode = code;
  }
  return 0;
}

ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                 void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = std::min(len, x->reqBody.size() - x->reqOff);
  std::copy_n(x->reqBody.data() + x->reqOff, n, buf);
  x->reqOff += n;
  if (x->reqOff == x->reqBody.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

nghttp2_nv nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};

}  // namespace

void ClientConn::SessionDeleter::operator()(nghttp2_session* s) const { nghttp2_session_del(s); }

Result<std::shared_ptr<ClientConn>> ClientConn::New(std::shared_ptr<netio::Conn> conn) {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return Error::New("http2: out of memory");
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> cbsOwner(cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, onSend);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
  nghttp2_session* raw = nullptr;
  if (nghttp2_session_client_new(&raw, cbs, nullptr) != 0) return Error::New("http2: out of memory");
  std::shared_ptr<ClientConn> cc(new ClientConn(std::move(conn), raw));
  // Goes out with the first request.
  if (int rv = nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, nullptr, 0); rv != 0) {
    cc->Close();
    return Errorf("http2: %s", nghttp2_strerror(rv));
  }
  return cc;
}

bool ClientConn::CanTakeRequest() const {
  return !broken_ && nghttp2_session_check_request_allowed(session_.get()) != 0;
}

Result<Response> ClientConn::RoundTrip(Request& req) {
  std::function<bool()> stop = AfterFunc(req.ctx, [conn = conn_] { conn->Close(); });
  Result<Response> res = exchange(req);
  if (!stop()) broken_ = true;  // the context closed the connection
  if (!res.ok()) {
    broken_ = true;
    conn_->Close();
    if (req.ctx.IsDone()) return req.ctx.Err();
  }
  return res;
}

Result<Response> ClientConn::exchange(Request& req) {
  Exchange x;
  x.conn = conn_.get();
  nothingReceived_ = true;
  if (broken_) return Error::New("http2: connection is closed");
  if (req.body) {
    Result<std::string> body = ReadAll(*req.body, kMaxBodyBytes);
    if (!body.ok()) return Errorf("reading request body: %w", body.error());
    x.reqBody = std::move(*body);
  }
  nghttp2_session* raw = session_.get();
  nghttp2_session_set_user_data(raw, &x);
  struct Detach {
    nghttp2_session* s;
    ~Detach() { nghttp2_session_set_user_data(s, nullptr); }
  } detach{raw};

  // The strings must outlive the submit call only; nghttp2 copies them.
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", req.method}, {":scheme", "https"}, {":authority", req.url.host}, {":path", req.url.RequestURI()}};
  for (const auto& [name, values] : req.header.Fields()) {
    for (const auto& v : values) fields.emplace_back(ascii::Lower(name), v);
  }
  if (req.body) fields.emplace_back("content-length", std::to_string(x.reqBody.size()));
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : fields) nva.push_back(nv(n, v));
  nghttp2_data_provider provider{};
  provider.read_callback = readBody;
  x.stream = nghttp2_submit_request(raw, nullptr, nva.data(), nva.size(), req.body ? &provider : nullptr, nullptr);
  if (x.stream < 0) return Errorf("http2: %s", nghttp2_strerror(x.stream));

  std::vector<uint8_t> buf(16384);
  Error err;
  while (!x.closed && !err) {
    if (int rv = nghttp2_session_send(raw); rv != 0) {
      err = x.ioErr ? x.ioErr : Errorf("http2: %s", nghttp2_strerror(rv));
      break;
    }
    if (x.closed) break;
    Result<size_t> n = conn_->Read(buf);
    if (!n.ok()) {
      err = n.error();
    } else if (ssize_t rv = nghttp2_session_mem_recv(raw, buf.data(), *n); rv < 0) {
      err = Errorf("http2: %s", nghttp2_strerror(static_cast<int>(rv)));
    }
  }
  nothingReceived_ = !x.received;
  if (err) return err;
  if (x.closeCode != NGHTTP2_NO_ERROR) return Errorf("http2: stream error %s", nghttp2_http2_strerror(x.closeCode));
  if (x.res.status_code == 0) return Error::New("http2: response without status");
  x.res.content_length = static_cast<int64_t>(x.resBody.size());
  x.res.body = StringBody(std::move(x.resBody));
  return std::move(x.res);
}

}  // namespace halvern::httpclient::http2
