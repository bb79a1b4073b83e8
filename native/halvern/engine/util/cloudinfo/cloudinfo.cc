#include "util/cloudinfo/cloudinfo.h"

#include <algorithm>
#include <memory>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "net/httpclient/message.h"
#include "net/netio/dialer.h"
#include "util/cloudenv/cloudenv.h"
#include "util/httpbody/httpbody.h"

namespace halvern::cloudinfo {
namespace {

constexpr Duration kTimeout = 2 * kSecond;
constexpr char kMACsPath[] = "/latest/meta-data/network/interfaces/macs/";

// Reads the whole body and closes it, whatever happened.
Result<std::string> ReadAndClose(httpclient::Response& res) {
  Result<std::string> body = httpclient::ReadAll(*res.body, httpbody::kDefaultMaxSize);
  res.body->Close();
  return body;
}

}  // namespace

CloudInfo::CloudInfo(logger::Logf logf) : CloudInfo(std::move(logf), cloudenv::Get(), kEC2MetadataEndpoint) {}

CloudInfo::CloudInfo(logger::Logf logf, std::string cloud, std::string endpoint)
    : logf_(std::move(logf)), cloud_(std::move(cloud)), endpoint_(std::move(endpoint)) {
  client_.disable_keep_alives = true;
  client_.dial_context = [](const Context& ctx, std::string_view network, std::string_view address) {
    return netio::Dialer{.timeout = kTimeout}.DialContext(ctx, network, address);
  };
}

Result<std::vector<netip::Addr>> CloudInfo::GetPublicIPs(const Context& ctx) {
  if (cloud_ != cloudenv::kAWS) return std::vector<netip::Addr>{};
  Result<std::vector<netip::Addr>> ips = GetAWS(ctx);
  logf_("[v1] cloudinfo.GetPublicIPs: AWS: %v, %v", ips.value_or({}), ips.error());
  return ips;
}

Result<std::string> CloudInfo::GetToken(const Context& ctx) {
  Result<httpclient::Request> req = httpclient::NewRequest(ctx, "PUT", endpoint_ + "/latest/api/token");
  if (!req.ok()) return Errorf("creating token request: %w", req.error());
  req->header.Set("X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "10");
  Result<httpclient::Response> res = client_.RoundTrip(std::move(*req));
  if (!res.ok()) return Errorf("making token request to metadata service: %w", res.error());
  Result<std::string> body = ReadAndClose(*res);
  if (!body.ok()) return Errorf("reading token response body: %w", body.error());
  if (const std::string server = res->header.Get("Server"); server != "EC2ws") {
    return Errorf("unexpected server header: %q", server);
  }
  // Only a 200 answer carries a token; any other body is an error text.
  if (res->status_code != 200) return Errorf("token request: unexpected status code: %d", res->status_code);
  return body;
}

Result<std::vector<std::string>> CloudInfo::GetAWSMetadata(const Context& ctx, const std::string& path,
                                                           const std::string& token) {
  Result<httpclient::Request> req = httpclient::NewRequest(ctx, "GET", endpoint_ + path);
  if (!req.ok()) return Errorf("creating request to %q: %w", path, req.error());
  req->header.Set("X-aws-ec2-metadata-token", token);
  Result<httpclient::Response> res = client_.RoundTrip(std::move(*req));
  if (!res.ok()) return Errorf("making request to metadata service %q: %w", path, res.error());
  Result<std::string> body = ReadAndClose(*res);
  if (res->status_code == 404) return std::vector<std::string>{};
  if (res->status_code != 200) return Errorf("unexpected status code: %d", res->status_code);
  if (!body.ok()) return Errorf("reading response body for %q: %w", path, body.error());

  std::vector<std::string> lines;
  std::string_view rest = ascii::TrimSpace(*body);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return lines;
}

Result<std::vector<netip::Addr>> CloudInfo::GetAWS(const Context& parent) {
  auto [ctx, cancel] = WithTimeout(parent, kTimeout);
  HV_ASSIGN_OR_RETURN(const std::string token, GetToken(ctx));
  Result<std::vector<std::string>> macs = GetAWSMetadata(ctx, kMACsPath, token);
  if (!macs.ok()) return Errorf("getting interface MAC addresses: %w", macs.error());

  std::vector<netip::Addr> addrs;
  std::vector<Error> errs;
  auto collect = [&](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      Result<netip::Addr> a = netip::ParseAddr(line);
      if (a.ok()) {
        addrs.push_back(*a);
      } else {
        errs.push_back(Errorf("parsing IP address %q: %w", line, a.error()));
      }
    }
  };
  for (const std::string& mac : *macs) {
    Result<std::vector<std::string>> v4 = GetAWSMetadata(ctx, kMACsPath + mac + "/public-ipv4s", token);
    if (!v4.ok()) {
      errs.push_back(Errorf("getting IPv4 addresses for %q: %w", mac, v4.error()));
      continue;
    }
    collect(*v4);
    Result<std::vector<std::string>> v6 = GetAWSMetadata(ctx, kMACsPath + mac + "/ipv6s", token);
    if (!v6.ok()) {
      errs.push_back(Errorf("getting IPv6 addresses for %q: %w", mac, v6.error()));
      continue;
    }
    collect(*v6);
  }
  std::sort(addrs.begin(), addrs.end());
  if (addrs.empty() && !errs.empty()) return Errorf("getting IP addresses: %w", Error::Join(std::move(errs)));
  return addrs;
}

}  // namespace halvern::cloudinfo
