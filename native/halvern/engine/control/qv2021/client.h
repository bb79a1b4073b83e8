// File: control/qv2021/client.h
//
// `Client`: the coordination protocol's HTTP/2 client over the Noise
// channel. Every request after the handshake goes through one Client: it
// keeps one connection that takes requests, dials a new one (through the
// upgrade dialer) when there is none or the server said GOAWAY, and hands
// each connection to the HTTP/2 layer through `Conn`, which strips the
// server's early payload. Response bodies are limited to the size the
// request's context names (httpbody::WithMaxSize; 1 MiB by default).
//
//   HV_ASSIGN_OR_RETURN(auto c, qv2021::NewClient(opts));
//   HV_ASSIGN_OR_RETURN(auto res, c->DoWithBody(ctx, "POST", "/machine/map", req, node_key));
//
// Threading: Do, DoWithBody and Close may be called from any task; requests
// of many tasks share the connection. Concurrent first requests share one
// dial. `mu_` is never held while dialling or closing a connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "control/qv2021/early_payload.h"
#include "control/qv2021/options.h"
#include "net/httpclient/http2.h"
#include "net/httpclient/message.h"
#include "types/key/node.h"
#include "types/wire/codec.h"
#include "util/singleflight/singleflight.h"

namespace halvern::qv2021 {

// "noise client closed"
const Error& ErrClientClosed();

// Opens one Noise transport connection to `target` under `plan` (none: no
// plan) within ctx.
using TransportDialFunc = std::function<Result<std::shared_ptr<netio::Conn>>(
    const Context& ctx, const DialTarget& target, std::shared_ptr<const corvcfg::ControlDialPlan> plan)>;

class Client;

// A client that dials with the upgrade dialer (control/controlhttp); fails
// for options targetFor refuses. Nothing is dialled before the first
// request.
Result<std::shared_ptr<Client>> NewClient(const ClientOpts& opts);

// The Client of NewClient, opening its connections with `dial` in place of
// the upgrade dialer (tests open in-memory ones).
Result<std::shared_ptr<Client>> newClientWithDial(const ClientOpts& opts, TransportDialFunc dial);

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req (its URL "https://<host>/..."). A request the server refused
  // unprocessed (GOAWAY) goes once more on a new connection when it has no
  // body. After Close: ErrClientClosed(), before any dial.
  Result<httpclient::Response> Do(httpclient::Request req);
  // JSON-encodes body and POSTs (or `method`s) it to path with
  // "Content-Type: application/json" and the load-balancer header. An
  // encoding error is returned before anything is sent.
  template <typename T>
  Result<httpclient::Response> DoWithBody(const Context& ctx, const std::string& method, const std::string& path,
                                          const T& body, const key::NodePublic& node_key) {
    HV_ASSIGN_OR_RETURN(std::string json, wire::Marshal(body));
    return doJSON(ctx, method, path, std::move(json), node_key);
  }
  // Closes every connection; dials still running close theirs when they
  // finish, and their requests fail with ErrClientClosed().
  void Close() HV_EXCLUDES(mu_);

 private:
  friend Result<std::shared_ptr<Client>> newClientWithDial(const ClientOpts& opts, TransportDialFunc dial);
  Client(const ClientOpts& opts, DialTarget target, TransportDialFunc dial);

  Result<httpclient::Response> doJSON(const Context& ctx, const std::string& method, const std::string& path,
                                      std::string json, const key::NodePublic& node_key);
  // The connection that takes requests, dialled when there is none.
  Result<std::shared_ptr<httpclient::http2::ClientConn>> connFor(const Context& ctx) HV_EXCLUDES(mu_);
  Result<std::shared_ptr<Conn>> dial(const Context& ctx) HV_EXCLUDES(mu_);

  const ClientOpts opts_;
  const DialTarget target_;
  const TransportDialFunc dial_;
  const logger::Logf logf_;
  singleflight::Group<int, std::shared_ptr<httpclient::http2::ClientConn>> dials_;

  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  uint64_t next_handle_ HV_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::shared_ptr<Conn>> conn_pool_ HV_GUARDED_BY(mu_);
  std::shared_ptr<httpclient::http2::ClientConn> current_ HV_GUARDED_BY(mu_);
};

// Adds "Qv-Lb" with the node key's text form; nothing for the zero key.
void AddLBHeader(httpclient::Request& req, const key::NodePublic& node_key);

}  // namespace halvern::qv2021
