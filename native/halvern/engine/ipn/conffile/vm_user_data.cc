// The user data of a cloud virtual machine, from its instance metadata
// service: a session token first (PUT), then the data (GET) with the token.
#include <string>
#include <string_view>

#include "base/sprintf.h"
#include "base/ascii.h"
#include "ipn/conffile/conffile.h"
#include "net/httpclient/transport.h"
#include "util/httpbody/httpbody.h"

namespace halvern::conffile {

namespace {

constexpr std::string_view kTokenTTLHeader = "X-aws-ec2-metadata-token-ttl-seconds";
constexpr std::string_view kTokenHeader = "X-aws-ec2-metadata-token";

Result<std::string> Token(httpclient::Transport& t, const Context& ctx, const std::string& base) {
  HV_ASSIGN_OR_RETURN(httpclient::Request req, httpclient::NewRequest(ctx, "PUT", base + "/latest/api/token"));
  req.header.Set(kTokenTTLHeader, "300");
  Result<httpclient::Response> res = t.RoundTrip(std::move(req));
  if (!res.ok()) return Errorf("failed to get metadata token: %w", res.error());
  if (res->status_code != 200) {
    res->body->Close();
    return Errorf("failed to get metadata token: %v", res->status);
  }
  Result<std::string> body = httpclient::ReadAll(*res->body, httpbody::kDefaultMaxSize);
  if (!body.ok()) return Errorf("failed to read metadata token: %w", body.error());
  return std::string(ascii::TrimSpace(*body));
}

Result<std::string> UserData(const Context& ctx, const std::string& base) {
  httpclient::Transport t;
  t.disable_keep_alives = true;
  Result<std::string> token = Token(t, ctx, base);

  HV_ASSIGN_OR_RETURN(httpclient::Request req, httpclient::NewRequest(ctx, "GET", base + "/latest/user-data"));
  req.header.Set(kTokenHeader, token.ok() ? *token : std::string());
  Result<httpclient::Response> res = t.RoundTrip(std::move(req));
  if (!res.ok()) return res.error();
  if (res->status_code == 200) return httpclient::ReadAll(*res->body, httpbody::kDefaultMaxSize);
  res->body->Close();
  if (!token.ok()) {
    return Errorf("failed to get VM user data: %v; also failed to get metadata token: %v", res->status, token.error());
  }
  return Error::New(res->status);
}

}  // namespace

Result<std::string> FetchVMUserData(const LoadOptions& opts) {
  auto [ctx, cancel] = WithTimeout(opts.ctx, opts.metadata_timeout);
  Result<std::string> data = UserData(ctx, opts.metadata_url);
  cancel();
  return data;
}

}  // namespace halvern::conffile
