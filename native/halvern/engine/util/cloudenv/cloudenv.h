// File: util/cloudenv/cloudenv.h
//
// Which cloud the process runs in, and that cloud's internal DNS resolver.
// This system has no cloud detection, so `Get` always answers none; the
// per-cloud facts still serve callers that are told the cloud.
#pragma once

#include <string>
#include <string_view>

namespace halvern::cloudenv {

// "aws", "gcp", "azure", "hetzner", "digitalocean", or empty for none.
using Cloud = std::string;

inline constexpr std::string_view kAWS = "aws";
inline constexpr std::string_view kGCP = "gcp";
inline constexpr std::string_view kAzure = "azure";
inline constexpr std::string_view kHetzner = "hetzner";
inline constexpr std::string_view kDigitalOcean = "digitalocean";

// The cloud the process runs in; always empty here.
Cloud Get();

// The provider's internal resolver address; for hetzner and digitalocean one
// of two, picked at random on first use and kept for the process's life.
// Empty for any other cloud.
std::string ResolverIP(std::string_view cloud);

// Whether names under "internal." go to the cloud's resolver (aws and gcp).
bool HasInternalTLD(std::string_view cloud);

}  // namespace halvern::cloudenv
