/*
 * Replaces the hexadecimal numbers in a stack dump with tokens of the same length that still show
 * which numbers are equal and how they are aligned. ScrubbedGoroutineDump takes the dump once and
 * passes a copying source to ScrubbedDump, which grows a buffer until the text fits and then runs
 * Scrub over it in place.
 */
#include "util/tasks/scrub.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "runtime/stackdump/stackdump.h"

namespace halvern::tasks {
namespace {

constexpr size_t kFirstDumpBuffer = 1 << 10;
// Must be kFirstDumpBuffer times a power of two: the growing loop compares for equality, and would
// step past any other limit.
constexpr size_t kMaxDumpBuffer = 1 << 20;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a hex digit; relies on the ASCII order of digits, capitals, small letters.
uint64_t HexValue(char c) {
  if (c <= '9') return uint64_t(c - '0');
  if (c <= 'F') return uint64_t(c - 'A' + 10);
  return uint64_t(c - 'a' + 10);
}

// nullopt for no digits or a value beyond 64 bits.
std::optional<uint64_t> ParseHex(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    // Tests the top four bits before the shift would drop them. Leading zeros pass, so 17 digits
    // can still fit.
    if (v >> 60 != 0) return std::nullopt;
    v = v << 4 | HexValue(c);
  }
  return v;
}

void Overwrite(std::span<char> token, std::string_view with) {
  std::fill(token.begin(), token.end(), '_');
  std::copy_n(with.begin(), std::min(with.size(), token.size()), token.begin());
}

}  // namespace

void Scrub(std::span<char> dump) {
  // Keyed by text, not value: "0x7" and "0x07" get different numbers.
  std::unordered_map<std::string, std::string> seen;
  for (size_t i = 0; i + 1 < dump.size();) {
    if (dump[i] != '0' || dump[i + 1] != 'x') {
      ++i;
      continue;
    }
    size_t end = i + 2;
    while (end < dump.size() && IsHexDigit(dump[end])) ++end;
    const std::span<char> token = dump.subspan(i, end - i);
    const std::string text(token.begin(), token.end());
    // A token's last character may begin the next one ("0xc0x1"): scanning
    // resumes on it once the token is written.
    i = end - 1;
    const bool next_token_joins = end < dump.size() && dump[end] == 'x';
    if (text == "0x0" && !next_token_joins) continue;
    if (auto it = seen.find(text); it != seen.end()) {
      Overwrite(token, it->second);
      continue;
    }
    const std::optional<uint64_t> v = ParseHex(std::string_view(text).substr(2));
    if (!v) {
      Overwrite(token, "?");
      continue;
    }
    // "?" tokens are not in the map and use up no number. As a first token, 0xc000123c gives
    // "v1%4".
    std::string with = "v" + std::to_string(seen.size() + 1) + "%" + std::to_string(*v % 8);
    Overwrite(token, with);
    seen.emplace(text, std::move(with));
  }
}

std::string ScrubbedDump(const DumpSource& src) {
  std::string buf;
  for (size_t size = kFirstDumpBuffer;; size *= 2) {
    buf.resize(size);
    const size_t n = src(buf);
    // A completely filled buffer may hold a cut dump, so only n < size proves that it fitted.
    if (n < size || size == kMaxDumpBuffer) {
      buf.resize(std::min(n, size));
      break;
    }
  }
  Scrub(buf);
  return buf;
}

std::string ScrubbedGoroutineDump(bool all) {
  // Taken once: every attempt of a larger buffer copies from it instead of
  // stopping the threads again.
  const std::string dump = all ? stackdump::AllThreads() : stackdump::CurrentThread();
  return ScrubbedDump([&](std::span<char> buf) {
    const size_t n = std::min(buf.size(), dump.size());
    std::copy_n(dump.begin(), n, buf.begin());
    return n;
  });
}

}  // namespace halvern::tasks
