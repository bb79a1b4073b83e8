#include "client/corvane/corvane.h"

#include <cmath>

#include "base/sprintf.h"
#include "client/local/local.h"
#include "net/httpapi/httpapi.h"
#include "net/httpclient/transport.h"
#include "net/netio/conn.h"
#include "types/wire/record.h"
#include "util/pathclean/pathclean.h"

namespace halvern::corvane {

std::atomic<bool> I_Acknowledge_This_API_Is_Unstable{false};

const Error& ErrPeerNotFound() { return local::ErrPeerNotFound(); }

const std::string& DefaultBaseURL() {
  static const std::string* u = new std::string(HALVERN_DEFAULT_API_BASE_URL);
  return *u;
}

constexpr auto kKeyDeviceCreateCapabilitiesFields = wire::Fields(
    HV_WIRE_FIELD_AS(KeyDeviceCreateCapabilities, Reusable, "reusable"),
    HV_WIRE_FIELD_AS(KeyDeviceCreateCapabilities, Ephemeral, "ephemeral"),
    HV_WIRE_FIELD_AS(KeyDeviceCreateCapabilities, Preauthorized, "preauthorized"),
    HV_WIRE_FIELD_AS(KeyDeviceCreateCapabilities, Tags, "tags", wire::kOmitEmpty));
HV_WIRE_DEFINE(KeyDeviceCreateCapabilities, kKeyDeviceCreateCapabilitiesFields)

constexpr auto kKeyDeviceCapabilitiesFields =
    wire::Fields(HV_WIRE_FIELD_AS(KeyDeviceCapabilities, Create, "create"));
HV_WIRE_DEFINE(KeyDeviceCapabilities, kKeyDeviceCapabilitiesFields)

constexpr auto kKeyCapabilitiesFields = wire::Fields(HV_WIRE_FIELD_AS(KeyCapabilities, Devices, "devices"));
HV_WIRE_DEFINE(KeyCapabilities, kKeyCapabilitiesFields)

constexpr auto kKeyFields = wire::Fields(HV_WIRE_FIELD_AS(Key, ID, "id"), HV_WIRE_FIELD_AS(Key, Created, "created"),
                                         HV_WIRE_FIELD_AS(Key, Expires, "expires"),
                                         HV_WIRE_FIELD_AS(Key, Capabilities, "capabilities"));
HV_WIRE_DEFINE(Key, kKeyFields)

constexpr auto kErrResponseFields = wire::Fields(HV_WIRE_FIELD(ErrResponse, Status), HV_WIRE_FIELD(ErrResponse, Message));
HV_WIRE_DEFINE(ErrResponse, kErrResponseFields)

std::string ErrResponse::Error() const { return Sprintf("Status: %d, Message: %q", Status, Message); }

namespace {

struct createKeyRequest {
  KeyCapabilities Capabilities;
  int64_t ExpirySeconds = 0;
};
HV_WIRE_DECLARE(createKeyRequest);
constexpr auto kCreateKeyRequestFields =
    wire::Fields(HV_WIRE_FIELD_AS(createKeyRequest, Capabilities, "capabilities"),
                 HV_WIRE_FIELD_AS(createKeyRequest, ExpirySeconds, "expirySeconds", wire::kOmitZero));
HV_WIRE_DEFINE(createKeyRequest, kCreateKeyRequestFields)

struct createKeyResponse {
  std::string ID;
  Time Created;
  Time Expires;
  KeyCapabilities Capabilities;
  std::string Secret;
};
HV_WIRE_DECLARE(createKeyResponse);
constexpr auto kCreateKeyResponseFields = wire::Fields(
    HV_WIRE_FIELD_AS(createKeyResponse, ID, "id"), HV_WIRE_FIELD_AS(createKeyResponse, Created, "created"),
    HV_WIRE_FIELD_AS(createKeyResponse, Expires, "expires"),
    HV_WIRE_FIELD_AS(createKeyResponse, Capabilities, "capabilities"), HV_WIRE_FIELD_AS(createKeyResponse, Secret, "key"));
HV_WIRE_DEFINE(createKeyResponse, kCreateKeyResponseFields)

Result<httpclient::Response> defaultHTTP(httpclient::Request req) {
  static httpclient::Transport* t = new httpclient::Transport();
  return t->RoundTrip(std::move(req));
}

}  // namespace

std::string EncodeValues(const Values& v) {
  std::string out;
  for (const auto& [k, vals] : v) {
    for (const std::string& val : vals) {
      if (!out.empty()) out += '&';
      out += httpapi::QueryEscape(k) + "=" + httpapi::QueryEscape(val);
    }
  }
  return out;
}

std::string Client::BuildURL(const std::vector<PathElem>& elems) const {
  std::string path = "/api/v2";
  std::string query;
  for (size_t i = 0; i < elems.size(); ++i) {
    const PathElem& e = elems[i];
    std::string text;
    if (const auto* v = std::get_if<Values>(&e)) {
      if (i + 1 == elems.size()) {
        query = EncodeValues(*v);
        continue;
      }
      text = Sprintf("%v", *v);
    } else if (const auto* s = std::get_if<std::string>(&e)) {
      text = *s;
    } else {
      text = std::to_string(std::get<int64_t>(e));
    }
    path += "/" + httpapi::PathEscape(text);
  }
  std::string url = (BaseURL.empty() ? DefaultBaseURL() : BaseURL) + pathclean::Clean("/" + std::string(path));
  if (!query.empty()) url += "?" + query;
  return url;
}

std::string Client::BuildCorvnetURL(const std::vector<PathElem>& elems) const {
  std::vector<PathElem> all = {std::string("corvnet"), Corvnet};
  all.insert(all.end(), elems.begin(), elems.end());
  return BuildURL(all);
}

Result<httpclient::Response> Client::Do(httpclient::Request req) const {
  if (!I_Acknowledge_This_API_Is_Unstable.load()) {
    return Error::New("use of Client without setting I_Acknowledge_This_API_Is_Unstable");
  }
  if (Auth) {
    if (Error err = Auth->modifyRequest(req)) return err;
  }
  if (!UserAgent.empty()) req.header.Set("User-Agent", UserAgent);
  return HTTP ? HTTP(std::move(req)) : defaultHTTP(std::move(req));
}

Result<Client::Answer> Client::sendRequest(httpclient::Request req) const {
  HV_ASSIGN_OR_RETURN(httpclient::Response res, Do(std::move(req)));
  Answer a;
  a.status = res.status_code;
  constexpr size_t kLimit = kMaxResponseSize + 1;
  std::vector<uint8_t> buf(64 << 10);
  Error readErr;
  while (a.body.size() < kLimit) {
    const size_t want = std::min(buf.size(), kLimit - a.body.size());
    Result<size_t> n = res.body->Read(std::span<uint8_t>(buf.data(), want));
    if (!n.ok()) {
      if (!Is(n.error(), netio::ErrEOF())) readErr = n.error();
      break;
    }
    a.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  res.body->Close();
  if (a.body.size() >= kLimit) return Error::New("API response too large");
  if (readErr) return readErr;
  return a;
}

Error HandleErrorResponse(std::string_view body, int status) {
  ErrResponse r;
  if (Error err = wire::Unmarshal(body, &r)) {
    return Error::Wrap(Sprintf("json.Unmarshal %q: %s", body, err.Message()), err);
  }
  r.Status = status;
  return MakeError<ErrResponseError>(std::move(r));
}

Result<Client::CreatedKey> Client::CreateKeyWithExpiry(const Context& ctx, const KeyCapabilities& caps,
                                                       Duration expiry) const {
  const double secs = std::chrono::duration<double>(expiry).count();
  const int64_t whole = static_cast<int64_t>(std::trunc(secs));
  if (whole < 0) return Error::New("expiry must be positive");
  if (whole == 0 && expiry != Duration::zero()) return Error::New("non-zero expiry must be at least one second");

  HV_ASSIGN_OR_RETURN(std::string body, wire::Marshal(createKeyRequest{.Capabilities = caps, .ExpirySeconds = whole}));
  HV_ASSIGN_OR_RETURN(httpclient::Request req, httpclient::NewRequest(ctx, "POST", BuildCorvnetURL({std::string("keys")})));
  req.content_length = static_cast<int64_t>(body.size());
  req.body = httpapi::StringBody(std::move(body));
  req.header.Set("Content-Type", "application/json");
  HV_ASSIGN_OR_RETURN(Answer a, sendRequest(std::move(req)));
  if (a.status != 200) return HandleErrorResponse(a.body, a.status);
  createKeyResponse k;
  if (Error err = wire::Unmarshal(a.body, &k)) return err;
  return CreatedKey{.secret = std::move(k.Secret),
                    .key = Key{.ID = std::move(k.ID),
                               .Created = k.Created,
                               .Expires = k.Expires,
                               .Capabilities = std::move(k.Capabilities)}};
}

}  // namespace halvern::corvane
