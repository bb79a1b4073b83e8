// File: log/sockstatlog/event.h
//
// One sample of socket traffic per socket-statistics label, written as one
// JSON line: {"t":<time>,"d":<span>,"c":1,"s":{"<label>":[<a>,<b>]}} ("c"
// only for cellular traffic; labels in text order).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "net/sockstats/sockstats.h"

namespace halvern::sockstatlog {

// The traffic of one label in the span, in its two directions.
struct DeltaStat {
  uint64_t a = 0;
  uint64_t b = 0;
};

struct Event {
  int64_t Time = 0;
  int64_t Duration = 0;
  int IsCellularInterface = 0;
  std::map<sockstats::Label, DeltaStat> Stats;
};

// The event's JSON text, without a line feed.
std::string EncodeEvent(const Event& e);

}  // namespace halvern::sockstatlog
