#include "ipn/peerapi/wrappers.h"

namespace halvern::peerapi {

void httpResponseWrapper::WriteHeader(int code) {
  statusCode_ = code;
  w_.WriteHeader(code);
}

void httpResponseWrapper::Write(std::string_view data) {
  // The writer reports no count, so what it was given is what it wrote.
  w_.Write(data);
  contentLength_ += int64_t(data.size());
}

Result<size_t> requestBodyWrapper::Read(std::span<uint8_t> buf) {
  auto n = body_->Read(buf);
  if (n.ok()) bytesRead_ += int64_t(*n);
  return n;
}

}  // namespace halvern::peerapi
