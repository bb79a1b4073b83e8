// File: ipn/start_options.h
//
// What the embeddable server hands the backend's Start.
#pragma once

#include <optional>
#include <string>

#include "ipn/prefs.h"

namespace halvern::ipn {

struct Options {
  std::string FrontendLogID;
  // Used instead of the stored preferences when set.
  std::optional<Prefs> UpdatePrefs;
  std::string AuthKey;  // may be empty
};

}  // namespace halvern::ipn
