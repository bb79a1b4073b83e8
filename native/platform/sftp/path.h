// File: platform/sftp/path.h
//
// Slash paths as text, without asking the file system.
#pragma once

#include <string>
#include <string_view>

namespace halvern::sftp {

// The shortest equivalent path by lexical processing alone: repeated
// slashes, "." elements and ".." elements after a name are dropped; ".."
// at the root stays the root. "" becomes ".".
std::string CleanPath(std::string_view p);
// `p` when absolute, otherwise `base` + "/" + `p` (just `p` when base is
// empty); not cleaned.
std::string JoinPath(std::string_view base, std::string_view p);
// All but the last element, cleaned ("." for a single relative name).
std::string DirName(std::string_view p);
// Whether cleaned absolute `p` is `dir` or below it (cleaned absolute too).
bool IsWithin(std::string_view p, std::string_view dir);

}  // namespace halvern::sftp
