// File: app/state/friendly_error.h
//
// The connection failure a user is shown: the controller's last failure or
// the engine's own error, with the engine's vocabulary turned into plain
// words. The texts are English in every locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::state {

// lastError when set and non-empty, else statusError; none when both are
// empty.
std::optional<std::string> friendlyError(const std::optional<std::string>& lastError, std::string_view statusError);

// The plain text of one failure: a known kind of failure gives its fixed
// advice, anything else its own text with internal terms replaced.
std::string mapError(std::string_view text);

// Replaces the engine's internal names by user words (whole words, any case).
std::string sanitizeInternalTerms(std::string_view text);

}  // namespace velmora::state
