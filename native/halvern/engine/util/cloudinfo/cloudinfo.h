// File: util/cloudinfo/cloudinfo.h
//
// Asks the cloud's instance metadata service for the machine's public
// addresses, which its own interfaces may never show. Only EC2 ("aws") is
// asked; for any other cloud, including none (what this system's detection
// always reports), nothing is sent.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "net/httpclient/transport.h"
#include "net/netip/netip.h"
#include "runtime/context.h"
#include "types/logger/logger.h"

namespace halvern::cloudinfo {

// EC2's link-local instance metadata service.
inline constexpr char kEC2MetadataEndpoint[] = "http://169.254.169.254";

class CloudInfo {
 public:
  // Reads the cloud from the environment's detection. Sends nothing.
  explicit CloudInfo(logger::Logf logf);
  // For tests: a given cloud name and metadata endpoint (base URL).
  CloudInfo(logger::Logf logf, std::string cloud, std::string endpoint);

  // The public addresses in ascending order. For "aws", the metadata exchange
  // (bounded to 2 seconds) followed by a "[v1]" log line; else none, no error.
  Result<std::vector<netip::Addr>> GetPublicIPs(const Context& ctx);

 private:
  Result<std::vector<netip::Addr>> GetAWS(const Context& ctx);
  Result<std::string> GetToken(const Context& ctx);
  Result<std::vector<std::string>> GetAWSMetadata(const Context& ctx, const std::string& path,
                                                  const std::string& token);

  logger::Logf logf_;
  std::string cloud_;
  std::string endpoint_;
  httpclient::Transport client_;
};

}  // namespace halvern::cloudinfo
