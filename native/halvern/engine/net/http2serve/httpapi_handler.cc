#include "net/http2serve/httpapi_handler.h"

#include <algorithm>

#include "net/netio/forwarding_conn.h"

namespace halvern::http2serve {

namespace {

class h2ResponseWriter final : public httpapi::ResponseWriter, public httpapi::Flusher {
 public:
  explicit h2ResponseWriter(std::shared_ptr<http2serve::ResponseWriter> w) : w_(std::move(w)) {}

  httpapi::Header& Header() override { return header_; }
  void WriteHeader(int code) override {
    if (wrote_) return;
    wrote_ = true;
    (void)w_->WriteHeader(code, header_);
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    (void)w_->WriteWait(data);
  }
  httpapi::Flusher* flusher() override { return this; }
  // Writes are queued for the peer at once.
  halvern::Error Flush() override {
    WriteHeader(200);
    return halvern::Error();
  }

  void Finish() {
    WriteHeader(200);
    (void)w_->End();
  }

 private:
  const std::shared_ptr<http2serve::ResponseWriter> w_;
  httpapi::Header header_;
  bool wrote_ = false;
};

// Reads give already_read first, then the connection.
class prefixedConn final : public netio::ForwardingConn {
 public:
  prefixedConn(std::shared_ptr<netio::Conn> c, std::string prefix)
      : ForwardingConn(std::move(c)), prefix_(std::move(prefix)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (off_ < prefix_.size()) {
      const size_t n = std::min(buf.size(), prefix_.size() - off_);
      std::copy_n(prefix_.data() + off_, n, buf.data());
      off_ += n;
      return n;
    }
    return c_->Read(buf);
  }

 private:
  // Read by the connection's one reader only.
  const std::string prefix_;
  size_t off_ = 0;
};

}  // namespace

Handler HTTPAPIHandler(httpapi::Handler h) {
  return [h = std::move(h)](Request req, std::shared_ptr<ResponseWriter> w) {
    h2ResponseWriter rw(std::move(w));
    h(rw, req);
    rw.Finish();
    (void)req.body->Close();
  };
}

void Server::ServeConnFrom(std::shared_ptr<netio::Conn> conn, std::string already_read) {
  if (already_read.empty()) return ServeConn(std::move(conn));
  ServeConn(std::make_shared<prefixedConn>(std::move(conn), std::move(already_read)));
}

}  // namespace halvern::http2serve
