// File: logtail/http.h
//
// `RoundTripper`: what the uploader needs of an HTTP client, so that callers
// can hand it a real transport or one that answers locally.
#pragma once

#include <memory>

#include "base/result.h"
#include "net/httpclient/message.h"
#include "net/httpclient/transport.h"

namespace halvern::logtail {

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends req and returns the response head; safe from any task.
  virtual Result<httpclient::Response> RoundTrip(httpclient::Request req) = 0;
  virtual void CloseIdleConnections() {}
};

// A RoundTripper over an httpclient::Transport.
std::shared_ptr<RoundTripper> TransportRoundTripper(std::shared_ptr<httpclient::Transport> t);

}  // namespace halvern::logtail
