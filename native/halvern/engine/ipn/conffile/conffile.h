// File: ipn/conffile/conffile.h
//
// The declarative configuration file: a versioned JSON document (comments
// and trailing commas allowed) read from a path, or from the user data of a
// cloud virtual machine when the path is "vm:user-data".
//
//   HV_ASSIGN_OR_RETURN(conffile::Config c, conffile::Load(path));
//   HV_ASSIGN_OR_RETURN(ipn::MaskedPrefs edit, c.Parsed.ToPrefs());
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "ipn/conf.h"
#include "runtime/context.h"

namespace halvern::conffile {

// The path that stands for the virtual machine's user data.
inline constexpr std::string_view kVMUserDataPath = "vm:user-data";

struct Config {
  std::string Path;
  std::string Raw;  // as read
  std::string Std;  // Raw as standard JSON
  std::string Version;
  ipn::ConfigVAlpha Parsed;
};

struct LoadOptions {
  // The cloud's instance metadata service, for kVMUserDataPath.
  std::string metadata_url = "http://169.254.169.254";
  // Ends a metadata fetch early.
  Context ctx = Background();
  // How long a metadata fetch may take in all.
  Duration metadata_timeout = std::chrono::seconds(10);
};

// "no config present": wraps every failure to read the document, so callers
// can tell a missing document from an invalid one.
const Error& ErrNoConfig();

// Reads and checks the document; the version must be "alpha0", and a key
// that ipn::ConfigVAlpha lacks is an error.
Result<Config> Load(std::string_view path, const LoadOptions& opts = {});

// The raw user data from the metadata service at opts.metadata_url, using
// a session token when one can be had.
Result<std::string> FetchVMUserData(const LoadOptions& opts);

}  // namespace halvern::conffile
