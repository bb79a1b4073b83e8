// File: platform/bwe/send_history.h
//
// The packets sent and not yet reported on, by transport-wide sequence
// number, and their resolution against feedback: which were received, when
// (on the receiver's clock) and how large they were.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/rtp/rtcp_twcc.h"

namespace halvern::bwe {

struct PacketResult {
  int64_t send_us = 0;
  size_t bytes = 0;
  std::optional<int64_t> arrival_us;  // absent: reported lost
};

class SendHistory {
 public:
  void OnSent(uint16_t seq, size_t bytes, int64_t send_us);
  // The reported packets that are still in the history, in sequence order;
  // each is reported once. Arrival times share one base across calls.
  std::vector<PacketResult> Resolve(const rtp::TransportFeedback& fb);

 private:
  int64_t Unwrap(uint16_t seq) const;

  struct Sent {
    int64_t send_us;
    size_t bytes;
  };
  std::map<int64_t, Sent> sent_;
  std::optional<int64_t> highest_;
  // The feedback's 24-bit reference time, unwrapped across packets.
  std::optional<uint32_t> last_reference_;
  int64_t reference_units_ = 0;
};

}  // namespace halvern::bwe
