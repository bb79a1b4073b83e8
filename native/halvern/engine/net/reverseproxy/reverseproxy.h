// File: net/reverseproxy/reverseproxy.h
//
// A reverse proxy for one backend: each incoming request becomes an
// outgoing one, which a rewrite hook routes and a transport sends; the
// backend's answer streams back.
//
//   reverseproxy::ReverseProxy p({
//       .transport = [t](httpclient::Request r) { return t->RoundTrip(std::move(r)); },
//       .rewrite = [](reverseproxy::ProxyRequest& pr) { pr.SetURL(target); return Error(); },
//   });
//   p.ServeHTTP(w, r);
//
// Before the rewrite hook runs, the outgoing request carries the incoming
// method, path, query, header and body, less the hop-by-hop fields (RFC 9110
// section 7.6.1, and those named in Connection) and the client's forwarding
// fields ("Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
// "X-Forwarded-Proto"), which the hook may set afresh. An upgrade request
// keeps its "Upgrade" field; a 101 answer hands both connections over to a
// byte relay. A failed exchange is answered 502.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "net/httpapi/httpapi.h"
#include "net/httpclient/message.h"
#include "net/httpclient/url.h"
#include "types/logger/logger.h"

namespace halvern::reverseproxy {

struct ProxyRequest {
  const httpapi::Request& in;
  httpclient::Request& out;

  // Routes out to target: its scheme and host; its path joined to out's with
  // one "/" between; the queries joined by "&". An empty outgoing path keeps
  // the target's path as it is.
  void SetURL(const httpclient::URL& target);
};

using RoundTripFunc = std::function<Result<httpclient::Response>(httpclient::Request req)>;
// An error answers 500 with its text; nothing is sent.
using RewriteFunc = std::function<Error(ProxyRequest& pr)>;
// Sees the backend's answer before it is copied back; an error answers 502.
using ModifyResponseFunc = std::function<Error(httpclient::Response& res)>;

struct Options {
  RoundTripFunc transport;
  RewriteFunc rewrite;
  ModifyResponseFunc modify_response;
  logger::Logf logf;
};

// Safe to use from many tasks at once.
class ReverseProxy {
 public:
  explicit ReverseProxy(Options opts) : opts_(std::move(opts)) {}
  void ServeHTTP(httpapi::ResponseWriter& w, const httpapi::Request& r) const;

 private:
  void Upgrade(httpapi::ResponseWriter& w, httpclient::Response& res) const;
  // Writes what next gives until it fails; flushes after each piece when
  // given a flusher.
  void copyBody(httpapi::ResponseWriter& w, httpapi::Flusher* flusher,
                const std::function<Result<std::span<const uint8_t>>()>& next) const;
  const Options opts_;
};

// Whether a header field is hop-by-hop on its own (not by a Connection
// token).
bool IsHopByHop(std::string_view canonical_name);

}  // namespace halvern::reverseproxy
