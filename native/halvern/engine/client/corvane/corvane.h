// File: client/corvane/corvane.h
//
// A small client of the coordination service's public API (version 2). Its
// one job here is creating auth keys (`CreateKeyWithExpiry`); `BuildURL`,
// `Do`, `sendRequest` and `HandleErrorResponse` are the building blocks of
// any further call.
//
// A `Client` is a plain record filled by its caller and not changed after;
// it keeps no state of its own, so concurrent calls are fine when its HTTP
// client allows them. Key secrets exist only in returned values.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "net/httpclient/message.h"
#include "runtime/context.h"
#include "types/wire/codec.h"

namespace halvern::corvane {

// Requests are refused while false.
extern std::atomic<bool> I_Acknowledge_This_API_Is_Unstable;

// The local API client's "peer not found" error itself.
const Error& ErrPeerNotFound();

// The service's API base URL when a client names none.
const std::string& DefaultBaseURL();

// Largest API answer body read.
inline constexpr size_t kMaxResponseSize = 10 << 20;

// Sends one request; the platform transport when a client has none.
using HTTPClient = std::function<Result<httpclient::Response>(httpclient::Request)>;

class AuthMethod {
 public:
  virtual ~AuthMethod() = default;
  virtual Error modifyRequest(httpclient::Request& req) = 0;
};

struct KeyDeviceCreateCapabilities {
  bool Reusable = false;
  bool Ephemeral = false;
  bool Preauthorized = false;
  wire::List<std::string> Tags;
};
HV_WIRE_DECLARE(KeyDeviceCreateCapabilities);

struct KeyDeviceCapabilities {
  KeyDeviceCreateCapabilities Create;
};
HV_WIRE_DECLARE(KeyDeviceCapabilities);

struct KeyCapabilities {
  KeyDeviceCapabilities Devices;
};
HV_WIRE_DECLARE(KeyCapabilities);

struct Key {
  std::string ID;
  Time Created;
  Time Expires;
  KeyCapabilities Capabilities;
};
HV_WIRE_DECLARE(Key);

// The API's error answer; Status is the answer's HTTP status.
struct ErrResponse {
  int Status = 0;
  std::string Message;
  std::string Error() const;
};
HV_WIRE_DECLARE(ErrResponse);

// The error record carrying an ErrResponse (find it with As).
class ErrResponseError final : public ErrorImpl {
 public:
  explicit ErrResponseError(ErrResponse r) : r_(std::move(r)) {}
  std::string Message() const override { return r_.Error(); }
  const ErrResponse& response() const { return r_; }

 private:
  ErrResponse r_;
};

// Query values: the last BuildURL element may be one.
using Values = std::map<std::string, std::vector<std::string>>;
// A path element: text, a whole number, or query values.
using PathElem = std::variant<std::string, int64_t, Values>;

// Keys sorted, each key and value query-escaped, pairs joined by "&".
std::string EncodeValues(const Values& v);

struct Client {
  // The corvnet the calls address; "-" for that of the credentials.
  std::string Corvnet;
  std::shared_ptr<AuthMethod> Auth;
  // Empty: DefaultBaseURL().
  std::string BaseURL;
  HTTPClient HTTP;
  // Sent as "User-Agent" when not empty.
  std::string UserAgent;

  std::string BuildURL(const std::vector<PathElem>& elems) const;
  std::string BuildCorvnetURL(const std::vector<PathElem>& elems) const;
  Result<httpclient::Response> Do(httpclient::Request req) const;
  // The body (at most kMaxResponseSize bytes) and the answer's status; an
  // over-long body fails with "API response too large".
  struct Answer {
    std::string body;
    int status = 0;
  };
  Result<Answer> sendRequest(httpclient::Request req) const;
  // The creation answer's secret and key record.
  struct CreatedKey {
    std::string secret;
    corvane::Key key;
  };
  Result<CreatedKey> CreateKeyWithExpiry(const Context& ctx, const KeyCapabilities& caps, Duration expiry) const;
};

Error HandleErrorResponse(std::string_view body, int status);

}  // namespace halvern::corvane
