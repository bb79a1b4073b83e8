// File: control/controlclient/noise_client.h
//
// The Noise HTTP/2 client as `Direct` uses it: the coordination client's
// own, or one a test put in its place.
#pragma once

#include "base/result.h"
#include "net/httpclient/message.h"

namespace halvern::controlclient {

class NoiseClient {
 public:
  virtual ~NoiseClient() = default;
  // Sends one request over the Noise channel.
  virtual Result<httpclient::Response> Do(httpclient::Request req) = 0;
  virtual Error Close() = 0;
};

}  // namespace halvern::controlclient
