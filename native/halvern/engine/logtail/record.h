// File: logtail/record.h
//
// Log records: one JSON object per line, built by appending to a caller's
// buffer so that a reused scratch area serves every record. Members come in
// a fixed order: "logtail" (client time, process ID and sequence, and any
// "error"), "metrics", "v" (the level), then the line's own content ("text",
// or the members of a JSON line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "logtail/json_scan.h"

namespace halvern::logtail {

// Longest "text" member of a text record, before its truncation mark.
inline constexpr size_t kMaxTextSize = 16384;
// Batch and record size limit when none is configured.
inline constexpr size_t kDefaultMaxUploadSize = 256 * 1024;

struct Metadata {
  std::optional<Time> client_time;  // none: no "client_time"
  uint32_t proc_id = 0;             // 0: none
  uint64_t proc_seq = 0;            // 0: none
  std::string_view error_detail;    // plain text, quoted when written
  std::string_view error_bad_data;  // raw JSON, inserted unchanged
  std::string_view metrics;         // raw text between quotes
  int level = 0;                    // written when 1 to 9
};

// Appends s as a JSON string with only the quotation mark, the backslash and
// control characters escaped (RFC 8785, section 3.2.2.2); invalid UTF-8
// becomes U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

// Appends at most n bytes of s as a JSON string. When s is longer, the cut
// moves back so that it never splits (or ends on) a multi-byte character,
// and the string ends in "…+<bytes left out>".
void AppendTruncatedString(std::string& out, std::string_view s, size_t n);

// Appends the metadata members, each followed by a comma.
void AppendMetadata(std::string& out, const Metadata& m);

// Appends a whole text record (with its line feed).
void AppendTextRecord(std::string& out, std::string_view text, const Metadata& m);

// Appends the record for one logged line: a JSON object line keeps its
// members (a "logtail" member of its own is moved into the error report), an
// oversized one is replaced by an error report, anything else becomes a text
// record. Only a text record asks `metrics` (when set) for its "metrics"
// member. `max_upload_size` 0 means the default.
void AppendTextOrJSON(std::string& out, JSONScanner& scanner, std::string_view text, const Metadata& m,
                      size_t max_upload_size, const std::function<std::string()>& metrics = nullptr);

}  // namespace halvern::logtail
