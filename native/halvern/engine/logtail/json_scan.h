// File: logtail/json_scan.h
//
// A strict JSON reader for log lines: RFC 8259 grammar with the I-JSON limits
// of RFC 7493 (valid UTF-8, no unpaired surrogate escapes, unique member
// names in every object). It builds no values; it only tells whether a text
// is exactly one JSON object (surrounding white space allowed) and where a
// top-level member named "logtail" sits in it, which nlohmann-json cannot.
//
// A `JSONScanner` keeps its scratch space between calls so that checking a
// line allocates nothing in the steady state. It is not safe for concurrent
// use; each caller keeps its own.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::logtail {

// Byte offsets of a top-level "logtail" member in the scanned text.
struct MemberSpan {
  size_t prev_end;   // end of the token before the member ("{" or the previous value)
  size_t name_end;   // end of the member's name string
  size_t value_end;  // end of the member's value
};

struct ObjectScan {
  std::optional<MemberSpan> logtail;
};

class JSONScanner {
 public:
  // The scan of `text` when it is exactly one valid object; none otherwise.
  std::optional<ObjectScan> ScanObject(std::string_view text);

 private:
  // Objects nested deeper than this are refused rather than risk the stack.
  static constexpr int kMaxDepth = 512;
  static constexpr size_t kKeptNames = 256;

  bool Value(int depth);
  bool Object(int depth);
  bool Array(int depth);
  // Reads a string; with `decoded`, stores its decoded bytes there.
  bool String(std::string* decoded);
  bool Number();
  bool Literal(std::string_view word);
  void SkipSpace();

  std::string_view in_;
  size_t pos_ = 0;
  std::optional<MemberSpan> logtail_;
  // Per nesting level: the member names seen in the open object. A deque,
  // so that growing it for a deeper object keeps references to shallower ones.
  std::deque<std::vector<std::string>> names_;
};

}  // namespace halvern::logtail
