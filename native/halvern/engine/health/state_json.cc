// JSON of the report's records. Kept apart from the records so that they can
// move onto the shared wire-record codecs later.
#include <openssl/evp.h>

#include <cinttypes>
#include <cstdio>

#include "health/health.h"
#include "base/hex.h"
#include "types/logger/json.h"

namespace halvern::health {
namespace {

void Str(std::string& out, std::string_view s) { logger::json_internal::AppendString(out, s); }

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Counts from 1 March of year 0, so a leap day ends its counted year. For day 0, z becomes
  // 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10. That is 1 January, and the year is 369
  // + 1600 + 1 = 1970.
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down: z = -1
  // gives era -1, not 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. January and February are therefore 10 and 11 and belong to the
  // next civil year.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// RFC 3339 in UTC with the fraction's trailing zeros cut (none when zero).
std::string RFC3339Nano(const Time& t) {
  int64_t secs = t.Unix();
  // Rounds down before 1970 too, which keeps rem in 0 to 86399. For secs = -1, days is -1 and rem
  // 86399, thus 23:59:59 of the day before.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04" PRId64 "-%02u-%02uT%02d:%02d:%02d", y, m, d, static_cast<int>(rem / 3600),
                static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  std::string out = buf;
  if (int32_t ns = t.Nanosecond(); ns != 0) {
    std::snprintf(buf, sizeof(buf), ".%09d", static_cast<int>(ns));
    // 500000000 ns turns from ".500000000" into ".5". As ns is not zero, the trimming stops at a
    // digit before it reaches the dot.
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

// ETagOf hashes these bytes, so a change to the field order, or to which empty fields are left
// out, changes the tags.
void AppendUnhealthyState(std::string& out, const UnhealthyState& s) {
  out += "{\"WarnableCode\":";
  Str(out, s.WarnableCode);
  out += ",\"Severity\":";
  Str(out, s.Severity);
  out += ",\"Title\":";
  Str(out, s.Title);
  out += ",\"Text\":";
  Str(out, s.Text);
  if (s.BrokenSince) {
    out += ",\"BrokenSince\":";
    Str(out, RFC3339Nano(*s.BrokenSince));
  }
  if (!s.Args.empty()) {
    out += ",\"Args\":{";
    bool first = true;
    for (const auto& [k, v] : s.Args) {
      if (!first) out += ',';
      first = false;
      Str(out, k);
      out += ':';
      Str(out, v);
    }
    out += '}';
  }
  if (!s.DependsOn.empty()) {
    out += ",\"DependsOn\":[";
    for (size_t i = 0; i < s.DependsOn.size(); ++i) {
      if (i > 0) out += ',';
      Str(out, s.DependsOn[i]);
    }
    out += ']';
  }
  if (s.ImpactsConnectivity) out += ",\"ImpactsConnectivity\":true";
  if (s.PrimaryAction) {
    out += ",\"PrimaryAction\":{\"URL\":";
    Str(out, s.PrimaryAction->URL);
    out += ",\"Label\":";
    Str(out, s.PrimaryAction->Label);
    out += '}';
  }
  if (!s.ETag.empty()) {
    out += ",\"ETag\":";
    Str(out, s.ETag);
  }
  out += '}';
}

}  // namespace

std::string MarshalUnhealthyState(const UnhealthyState& s) {
  std::string out;
  AppendUnhealthyState(out, s);
  return out;
}

std::string MarshalState(const State& s) {
  std::string out = "{\"Warnings\":";
  // An unset map is written as null, an empty one as {}.
  if (!s.Warnings) {
    out += "null}";
    return out;
  }
  out += '{';
  bool first = true;
  for (const auto& [code, us] : *s.Warnings) {
    if (!first) out += ',';
    first = false;
    Str(out, code);
    out += ':';
    AppendUnhealthyState(out, us);
  }
  out += "}}";
  return out;
}

// The tag is the hex SHA-256 of the record's JSON and a newline. The old tag is cleared in a copy
// first, so hashing a record again gives the same result.
std::string ETagOf(const UnhealthyState& s) {
  UnhealthyState copy = s;
  copy.ETag.clear();
  std::string data = MarshalUnhealthyState(copy);
  data += '\n';
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return HexEncode(std::span<const uint8_t>(md, n));
}

}  // namespace halvern::health
