#include "util/cloudenv/cloudenv.h"

#include <random>

namespace halvern::cloudenv {
namespace {

// The link-local metadata server, which also answers DNS.
constexpr std::string_view kGCPResolver = "169.254.169.254";

std::string PickOne(std::string_view a, std::string_view b) {
  std::random_device rd;
  return std::string((rd() & 1) ? a : b);
}

}  // namespace

Cloud Get() { return Cloud(); }

std::string ResolverIP(std::string_view cloud) {
  if (cloud == kAWS) return "169.254.169.253";
  if (cloud == kGCP) return std::string(kGCPResolver);
  if (cloud == kAzure) return "168.63.129.16";
  if (cloud == kHetzner) {
    static const std::string ip = PickOne("185.12.64.1", "185.12.64.2");
    return ip;
  }
  if (cloud == kDigitalOcean) {
    static const std::string ip = PickOne("67.207.67.2", "67.207.67.3");
    return ip;
  }
  return "";
}

bool HasInternalTLD(std::string_view cloud) { return cloud == kAWS || cloud == kGCP; }

}  // namespace halvern::cloudenv
