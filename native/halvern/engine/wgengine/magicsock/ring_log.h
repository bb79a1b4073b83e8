// File: wgengine/magicsock/ring_log.h
//
// A peer endpoint's change history: the newest `max` records, oldest first.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"

namespace halvern::magicsock {

struct EndpointChange {
  Time When;
  std::string What;
  std::string From;  // empty: none
  std::string To;
  friend bool operator==(const EndpointChange&, const EndpointChange&) = default;
};

// The capacity for each endpoint's history when the map has `peers` peers:
// the whole budget (the knob's bytes when positive, else 4 MiB) shared at
// 512 bytes a record, never below 2.
int DebugRingBufferSize(int peers, int64_t knob_bytes);

class RingLog {
 public:
  explicit RingLog(size_t max) : max_(max) {}
  void Add(EndpointChange c) HV_EXCLUDES(mu_);
  std::vector<EndpointChange> GetAll() const HV_EXCLUDES(mu_);
  size_t Len() const HV_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  size_t pos_ HV_GUARDED_BY(mu_) = 0;  // next to overwrite once full
  std::vector<EndpointChange> buf_ HV_GUARDED_BY(mu_);
  const size_t max_;
};

}  // namespace halvern::magicsock
