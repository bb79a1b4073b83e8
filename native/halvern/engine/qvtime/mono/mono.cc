/*
 * Anchors a compact nanosecond count to the wall clock. One pair of readings, taken on first use
 * and never changed, serves both directions: Now and the JSON reader measure from it, and the
 * wall-clock estimate adds the distance back.
 */
#include "qvtime/mono/mono.h"

#include <chrono>

#include "base/sprintf.h"

namespace halvern::mono {
namespace {

constexpr int64_t kOffset = int64_t{1} << 55;

// The wall clock with its monotonic reading, and the Time it corresponds to.
struct Base {
  // Evaluated once, inside TheBase. A value 1,500,000,000 above kOffset therefore means this wall
  // time plus 1.5 s.
  halvern::Time wall = halvern::Time::Now();
  int64_t mono = kOffset;
};

const Base& TheBase() {
  static const Base base;
  return base;
}

halvern::Time Estimate(Time t) { return TheBase().wall.Add(Duration(t.ns() - TheBase().mono)).StripMonotonic(); }

}  // namespace

Time Time::Now() {
  // The anchor has to exist before the steady clock is read, or the very first value could fall
  // below kOffset.
  const Base& b = TheBase();
  return Time((std::chrono::steady_clock::now() - b.wall.Monotonic()).count() + kOffset);
}

halvern::Time Time::WallTime() const { return IsZero() ? halvern::Time() : Estimate(*this); }

std::string Time::String() const { return Sprintf("mono.Time(ns=%d, estimated wall=%v)", ns_, Estimate(*this).String()); }

Result<std::string> Time::MarshalJSON() const {
  const halvern::Time w = WallTime();
  if (!w.InRFC3339Range()) return Errorf("Time.MarshalJSON: year outside of range [0,9999]");
  return "\"" + w.FormatRFC3339Nano() + "\"";
}

Error Time::UnmarshalJSON(std::string_view json) {
  if (json == "null") return Error();
  // The size test comes first because front and back need a non-empty view, and a lone quote would
  // otherwise match as both of its own ends.
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') {
    return Errorf("Time.UnmarshalJSON: input is not a JSON string");
  }
  HV_ASSIGN_OR_RETURN(halvern::Time w, halvern::Time::ParseRFC3339(json.substr(1, json.size() - 2)));
  // The zero date-time needs its own branch: it means "not set", not a distance from the anchor.
  ns_ = w.IsZero() ? 0 : TheBase().mono + w.Sub(TheBase().wall).count();
  return Error();
}

}  // namespace halvern::mono
