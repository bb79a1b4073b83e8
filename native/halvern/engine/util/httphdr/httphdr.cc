/*
 * Converts between Range header text and lists of Range. ParseRange splits the set at commas and
 * gives each element to parseElem, which reads its numbers with parseDigits; one bad element
 * rejects the whole header. FormatRange writes the text back.
 */
#include "util/httphdr/httphdr.h"

#include <limits>
#include <optional>

#include "base/ascii.h"

namespace halvern::httphdr {
namespace {

std::optional<int64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests before multiplying, so v never overflows: 922337203685477580 may still take a 7, which
    // gives the int64 maximum, but not an 8.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<Range> parseElem(std::string_view e) {
  const size_t dash = e.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = e.substr(0, dash), b = e.substr(dash + 1);
  // "-5" becomes {0, -5}, "5-" becomes {5, 0} and "0-499" becomes {0, 500}.
  if (a.empty()) {
    auto n = parseDigits(b);
    if (!n) return std::nullopt;
    return Range{0, -*n};
  }
  auto start = parseDigits(a);
  if (!start) return std::nullopt;
  if (b.empty()) return Range{*start, 0};
  auto end = parseDigits(b);
  if (!end || *end < *start) return std::nullopt;
  // The length is one more than the difference and would not fit for 0 to the int64 maximum.
  if (*end - *start == std::numeric_limits<int64_t>::max()) return std::nullopt;
  return Range{*start, *end - *start + 1};
}

}  // namespace

std::pair<std::vector<Range>, bool> ParseRange(std::string_view hdr) {
  hdr = ascii::Trim(hdr, " \t");
  const size_t eq = hdr.find('=');
  if (eq == std::string_view::npos) return {{}, false};
  const std::string_view unit = hdr.substr(0, eq);
  std::string_view set = hdr.substr(eq + 1);
  while (!set.empty() && (set.front() == ',' || set.front() == ' ' || set.front() == '\t')) set.remove_prefix(1);
  std::vector<Range> out;
  for (;;) {
    const size_t comma = set.find(',');
    // Blanks are trimmed around an element only; "0 -1" fails in parseDigits.
    auto r = parseElem(ascii::Trim(set.substr(0, comma), " \t"));
    if (!r) return {{}, false};
    out.push_back(*r);
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (unit != "bytes" || out.empty()) return {{}, false};
  return {std::move(out), true};
}

std::pair<std::string, bool> FormatRange(const std::vector<Range>& ranges) {
  std::string s = "bytes=";
  bool ok = !ranges.empty();
  for (size_t i = 0; i < ranges.size(); i++) {
    const Range& r = ranges[i];
    if (i > 0) s += ',';
    if (r.Start < 0 || (r.Length < 0 && r.Start != 0)) ok = false;
    if (r.Length > 0) {
      s += std::to_string(r.Start) + "-" + std::to_string(r.Start + r.Length - 1);
    } else if (r.Length < 0) {
      // Negated as unsigned, because the smallest int64 has no positive counterpart.
      s += "-" + std::to_string(-static_cast<uint64_t>(r.Length));
    } else {
      s += std::to_string(r.Start) + "-";
    }
  }
  return {std::move(s), ok};
}

}  // namespace halvern::httphdr
