// File: client/local/local.h
//
// `Client`: the typed client of the engine's local API. Each operation sends
// one HTTP/1.1 request to the host "local-corvaned.sock", checks the status
// and decodes the JSON answer into the engine's records.
//
//   local::Client lc;
//   lc.dial = [ln](const Context& ctx, std::string_view net, std::string_view addr) {
//     return ln->Dial(ctx, net, addr);
//   };
//   Result<ipnstate::Status> st = lc.Status(ctx);
//   Result<std::shared_ptr<local::IPNBusWatcher>> w = lc.WatchIPNBus(ctx, ipn::NotifyInitialState);
//
// Settings are public fields, set before the first request and not changed
// afterwards. One Client then serves any number of tasks at once: its
// transport is made by the first request, once, and every operation is an
// independent request. The client sets no time limit: pass a context with a
// deadline to get one.
//
// Errors: a server that cannot be dialled gives "Failed to connect to local
// Corvane daemon for <path>; not running? Error: <dial error>". A 403 answer
// gives an AccessDeniedError and a 412 a PreconditionsFailedError (find them
// with As<>); another unexpected status gives an httpStatusError whose text
// is the server's JSON "error" member, or else the status line, ": " and the
// trimmed body.
//
// Same-user proof: without `dial`, and unless `omit_auth` is set, the proof's
// token (safesocket::LocalTCPPortAndToken) goes with each request as the
// basic-authentication password. It is looked up once per connection the
// default dialer makes (and once before the first one), never per request;
// with `dial` set it is never looked up. A failed lookup means no
// credentials. The token is never logged.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "corvcfg/dns.h"
#include "corvcfg/filter.h"
#include "corvcfg/ids.h"
#include "corvcfg/map.h"
#include "corvcfg/node.h"
#include "corvcfg/zuzu.h"
#include "ipn/login_profile.h"
#include "ipn/notify.h"
#include "ipn/prefs.h"
#include "ipn/serve.h"
#include "ipn/start_options.h"
#include "ipn/ipnstate/ipnstate.h"
#include "net/httpapi/httpapi.h"
#include "net/httpclient/message.h"
#include "net/httpclient/transport.h"
#include "net/netip/netip.h"
#include "runtime/context.h"
#include "safesocket/safesocket.h"
#include "types/apitype/apitype.h"

namespace halvern::local {

// The answer to a 403: "Access denied: <server's message>".
class AccessDeniedError final : public ErrorImpl {
 public:
  explicit AccessDeniedError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return "Access denied: " + err_.String(); }
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  Error err_;
};

// The answer to a 412: "Preconditions failed: <server's message>".
class PreconditionsFailedError final : public ErrorImpl {
 public:
  explicit PreconditionsFailedError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return "Preconditions failed: " + err_.String(); }
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  Error err_;
};

// An unexpected status; the text is the inner error's.
class httpStatusError final : public ErrorImpl {
 public:
  httpStatusError(Error err, int status, httpapi::Header header)
      : HTTPStatus(status), Header(std::move(header)), err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }

  const int HTTPStatus;
  const httpapi::Header Header;

 private:
  Error err_;
};

// "peer not found": WhoIs of an address the engine does not know.
const Error& ErrPeerNotFound();

namespace internal {
// A request body: JSON text, or the failure to encode it.
struct RequestBody {
  std::string data;
  Error err;
};
// A response's body text and header.
struct Answer {
  std::string body;
  httpapi::Header header;
};

// Finds where one JSON value ends in a growing buffer, resuming where the
// last look stopped.
class ValueScanner {
 public:
  // The end of the value (past white space before it), or npos when more
  // bytes are needed; at_eof: the buffer will not grow.
  size_t Scan(std::string_view buf, bool at_eof);
  // Where the value begins, once Scan found its end.
  size_t start() const { return start_; }

 private:
  size_t pos_ = 0;
  size_t start_ = 0;
  int depth_ = 0;
  bool started_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  bool scalar_ = false;
};
}  // namespace internal

struct PingOpts {
  // Bytes of payload; 0: none.
  int Size = 0;
};

// A file read from the engine's receive store: the open body (the caller
// reads and closes it) and its length.
struct WaitingFileBody {
  std::unique_ptr<httpapi::Body> body;
  int64_t size = 0;
};

// Reads one notification stream. `Next` is called by one task; `Close` may
// come from any task at any time, more than once, and never waits for a
// `Next` in progress: it ends it (with an error).
class IPNBusWatcher {
 public:
  IPNBusWatcher(Context ctx, CancelFunc cancel, httpclient::Response res);
  // Closes the stream.
  ~IPNBusWatcher();
  IPNBusWatcher(const IPNBusWatcher&) = delete;
  IPNBusWatcher& operator=(const IPNBusWatcher&) = delete;

  // The next notification. On failure: the caller's context's error once
  // it has ended, netio::ErrClosed() after Close, netio::ErrEOF() when the
  // server ended the stream, else the decoding error.
  Result<ipn::Notify> Next() HV_EXCLUDES(mu_);
  // The first call ends the request, which closes its connection, and
  // closes the response body, returning that close's error; when a Next is
  // reading the body, that Next closes it as it returns. Later calls return
  // nil and do nothing.
  Error Close() HV_EXCLUDES(mu_);

 private:
  Result<ipn::Notify> NextValue();
  Error ReadMore();

  const Context ctx_;      // the caller's
  const CancelFunc cancel_;  // ends the request, and so its connection
  httpclient::Response res_;
  // Only Next touches these.
  std::string buf_;  // read and not yet decoded
  internal::ValueScanner scanner_;
  bool eof_ = false;
  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  // A Next is reading the body: Close leaves closing it to that Next.
  bool reading_ HV_GUARDED_BY(mu_) = false;
  bool body_closed_ HV_GUARDED_BY(mu_) = false;
};


class Client {
 public:
  // Makes every connection, to "local-corvaned.sock:80"; none: the default
  // dialer (the same-user proof's loopback port, else `socket`).
  httpclient::DialContextFunc dial;
  // Used instead of a transport of the client's own.
  std::shared_ptr<httpclient::Transport> transport;
  // The default dialer's Unix socket; empty: "/var/run/corvaned.socket".
  std::string socket;
  // The default dialer never uses the same-user proof's TCP port.
  bool use_socket_only = false;
  // Requests carry no same-user-proof token.
  bool omit_auth = false;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- transport layer

  // Sends req as it is, with "Corvane-Cap", the request reason of req.ctx
  // (apitype::RequestReasonKey, base64) and any same-user-proof token. The
  // caller closes the response body.
  Result<httpclient::Response> DoLocalRequest(httpclient::Request req);

  // ---- operations (paths below "/localapi/v0/")

  Result<ipnstate::Status> Status(const Context& ctx);
  // GET status with `query` ("?peers=false") appended as it is.
  Result<ipnstate::Status> status(const Context& ctx, std::string_view query);
  // The owner of an address ("100.64.0.1", "100.64.0.1:22" or "nodekey:...");
  // ErrPeerNotFound() when the engine knows none.
  Result<apitype::WhoIsResponse> WhoIs(const Context& ctx, std::string_view addr);
  Result<ipn::Prefs> GetPrefs(const Context& ctx);
  Result<ipn::Prefs> EditPrefs(const Context& ctx, const ipn::MaskedPrefs& mp);
  Error Start(const Context& ctx, const ipn::Options& opts);
  Error Logout(const Context& ctx);
  // The notification stream for `mask`; the caller must Close the watcher.
  // A refused mask gives an error whose text is the status line alone.
  Result<std::shared_ptr<IPNBusWatcher>> WatchIPNBus(const Context& ctx, ipn::NotifyWatchOpt mask);
  Result<ipnstate::PingResult> Ping(const Context& ctx, const netip::Addr& ip, const corvcfg::PingType& type);
  Result<ipnstate::PingResult> PingWithOpts(const Context& ctx, const netip::Addr& ip, const corvcfg::PingType& type,
                                            const PingOpts& opts);
  Result<corvcfg::Node> PeerByID(const Context& ctx, corvcfg::NodeID id);
  Result<corvcfg::ZUZUMap> CurrentZUZUMap(const Context& ctx);
  Result<corvcfg::DNSConfig> DNSConfig(const Context& ctx);
  Result<std::vector<apitype::FileTarget>> FileTargets(const Context& ctx);
  // Waits up to `wait` (whole seconds, cut towards zero) for files.
  Result<std::vector<apitype::WaitingFile>> AwaitWaitingFiles(const Context& ctx, Duration wait);
  Result<WaitingFileBody> GetWaitingFile(const Context& ctx, std::string_view name);
  Error DeleteWaitingFile(const Context& ctx, std::string_view name);
  // Sends `size` bytes of r (size -1: unknown, sent chunked) as `name` to
  // the peer `id`.
  Error PushFile(const Context& ctx, const corvcfg::StableNodeID& id, int64_t size, std::string_view name,
                 std::unique_ptr<httpapi::Body> r);
  Error DebugAction(const Context& ctx, std::string_view action);
  Result<std::vector<corvcfg::FilterRule>> DebugPacketFilterRules(const Context& ctx);
  // Adds delta (not negative) to the client metric `name`.
  Error IncrementCounter(const Context& ctx, std::string_view name, int64_t delta);
  // The current login profile and all of them.
  Result<std::pair<ipn::LoginProfile, std::vector<ipn::LoginProfile>>> ProfileStatus(const Context& ctx);
  Result<corvcfg::ClientVersion> CheckUpdate(const Context& ctx);
  // Stores `config` (null: none) if its ETag is still current.
  Error SetServeConfig(const Context& ctx, const ipn::ServeConfig* config);

 private:
  using RequestBody = internal::RequestBody;
  using Answer = internal::Answer;

  Result<httpclient::Response> doLocalRequestNiceError(httpclient::Request req);
  Result<std::string> send(const Context& ctx, std::string_view method, std::string_view path, int want_status,
                           std::optional<RequestBody> body = std::nullopt);
  Result<Answer> sendWithHeaders(const Context& ctx, std::string_view method, std::string_view path,
                                 int want_status, const httpapi::Header* headers, std::optional<RequestBody> body);
  Result<httpclient::Request> newRequest(const Context& ctx, std::string_view method, std::string_view path);

  httpclient::Transport& httpTransport();
  Result<std::shared_ptr<netio::Conn>> dialLocal(const Context& ctx, std::string_view network,
                                                 std::string_view address);
  Result<std::shared_ptr<netio::Conn>> defaultDialer(const Context& ctx, std::string_view address);
  std::string socketPath() const;
  // The proof's token for a request, looked up only before the first dial.
  std::string tokenForRequest() HV_EXCLUDES(creds_mu_);
  // The proof for a new connection: the one a request looked up just
  // before, else a fresh lookup.
  std::optional<safesocket::PortToken> credsForDial() HV_EXCLUDES(creds_mu_);

  std::once_flag transport_once_;
  std::shared_ptr<httpclient::Transport> own_transport_;

  Mutex creds_mu_;
  bool looked_up_ HV_GUARDED_BY(creds_mu_) = false;
  // Looked up for a request and not yet used by a dial.
  bool fresh_ HV_GUARDED_BY(creds_mu_) = false;
  std::optional<safesocket::PortToken> creds_ HV_GUARDED_BY(creds_mu_);
};

}  // namespace halvern::local
