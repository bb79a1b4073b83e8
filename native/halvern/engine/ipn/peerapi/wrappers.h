// File: ipn/peerapi/wrappers.h
//
// Pass-through wrappers a route handler puts around its response writer and
// request body to learn, for an access log, the status written, the response
// bytes written and the request bytes read. Both are used by one task at a
// time, like what they wrap.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/result.h"
#include "net/httpapi/httpapi.h"

namespace halvern::peerapi {

class httpResponseWrapper final : public httpapi::ResponseWriter {
 public:
  // w must outlive the wrapper.
  explicit httpResponseWrapper(httpapi::ResponseWriter& w) : w_(w) {}

  httpapi::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override;
  void Write(std::string_view data) override;
  httpapi::Flusher* flusher() override { return w_.flusher(); }
  httpapi::Hijacker* hijacker() override { return w_.hijacker(); }

  // The last code passed to WriteHeader; 0 when it was never called.
  int statusCode() const { return statusCode_; }
  // Body bytes written through the wrapper.
  int64_t contentLength() const { return contentLength_; }

 private:
  httpapi::ResponseWriter& w_;
  int statusCode_ = 0;
  int64_t contentLength_ = 0;
};

class requestBodyWrapper final : public httpapi::Body {
 public:
  explicit requestBodyWrapper(std::shared_ptr<httpapi::Body> body) : body_(std::move(body)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override;
  halvern::Error Close() override { return body_->Close(); }

  // Bytes read through the wrapper.
  int64_t bytesRead() const { return bytesRead_; }

 private:
  std::shared_ptr<httpapi::Body> body_;
  int64_t bytesRead_ = 0;
};

}  // namespace halvern::peerapi
