// File: logpolicy/config.h
//
// The log configuration that gives a node a stable log stream: collection
// name, private ID and its public form, kept in a small JSON file:
//
//   {
//   	"Collection": "...",
//   	"PrivateID": "<64 hex digits>",
//   	"PublicID": "<64 hex digits>"
//   }
//
// Reading matches member names without regard to case and ignores others.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "types/logid/logid.h"

namespace halvern::logpolicy {

struct Config {
  std::string Collection;
  logid::PrivateID PrivateID;
  logid::PublicID PublicID;

  // nil when the configuration belongs to `collection` and its IDs agree.
  Error Validate(std::string_view collection) const;
  // The JSON text, tab-indented.
  std::string ToBytes() const;
  // Recomputes PublicID, then writes the file atomically (0600), creating its
  // directory (0750) as needed.
  Error Save(const std::string& path);
};

// A configuration with a new private ID. A failing random source is fatal.
Config NewConfig(std::string collection);

// A missing file gives the system's "no such file" error (an OSError with
// ENOENT), so that callers can tell it apart and create a configuration.
Result<Config> ConfigFromFile(const std::string& path);
// Decodes without comparing the IDs (Validate does that).
Result<Config> ConfigFromBytes(std::string_view data);

}  // namespace halvern::logpolicy
