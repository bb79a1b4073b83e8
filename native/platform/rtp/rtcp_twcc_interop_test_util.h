// File: platform/rtp/rtcp_twcc_interop_test_util.h
//
// Transport-wide feedback as tshark dissects it and as our parser reads it,
// in the same terms, for the interop tests that hold one against the other:
// the base sequence, the status count and the received deltas in 250 µs
// units (two-byte ones as unsigned), per feedback packet.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rtp/rtcp_twcc.h"
#include "platform/rtp/rtp_interop_test_util.h"

namespace halvern::rtptest {

struct DissectedFeedback {
  std::string base, count, deltas, bad;
};

// One entry per feedback packet tshark finds in the capture, whose
// datagrams to `port` it reads as RTCP.
inline std::vector<DissectedFeedback> TsharkFeedback(const std::string& pcap, uint16_t port) {
  const std::string out = Shell("tshark -r " + pcap + " -d udp.port==" + std::to_string(port) +
                                ",rtcp -Y rtcp.rtpfb.fmt==15 -T fields -E occurrence=a"
                                " -e rtcp.rtpfb.transportcc.baseseq -e rtcp.rtpfb.transportcc.statuscount"
                                " -e rtcp.rtpfb.transportcc.recv_delta -e rtcp.rtpfb.transportcc_bad 2>/dev/null");
  std::vector<DissectedFeedback> rows;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    DissectedFeedback d;
    std::istringstream fields(line);
    std::getline(fields, d.base, '\t');
    std::getline(fields, d.count, '\t');
    std::getline(fields, d.deltas, '\t');
    std::getline(fields, d.bad, '\t');
    // tshark prints the raw delta fields in hexadecimal.
    std::string decimal, item;
    std::istringstream items(d.deltas);
    while (std::getline(items, item, ',')) {
      if (!decimal.empty()) decimal += ",";
      decimal += std::to_string(std::strtol(item.c_str(), nullptr, 0));
    }
    d.deltas = decimal;
    rows.push_back(d);
  }
  return rows;
}

// Our parse of the same datagrams.
inline std::vector<DissectedFeedback> OurFeedback(const std::vector<rtp::Bytes>& datagrams) {
  std::vector<DissectedFeedback> rows;
  for (const rtp::Bytes& d : datagrams) {
    Result<std::vector<rtp::TransportFeedback>> got = rtp::ParseTransportFeedback(d);
    EXPECT_TRUE(got.ok()) << got.error().Message();
    if (!got.ok()) continue;
    for (const rtp::TransportFeedback& fb : got.value()) {
      DissectedFeedback row{std::to_string(fb.base_seq), std::to_string(fb.packets.size()), "", ""};
      for (const rtp::PacketStatus& p : fb.packets) {
        if (!p.received) continue;
        if (!row.deltas.empty()) row.deltas += ",";
        row.deltas += std::to_string(uint16_t(p.delta));
      }
      rows.push_back(row);
    }
  }
  return rows;
}

// Both readings agree packet by packet, and tshark found nothing malformed.
inline void ExpectSameFeedback(const std::vector<DissectedFeedback>& theirs,
                               const std::vector<DissectedFeedback>& ours) {
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE("feedback packet " + std::to_string(i));
    EXPECT_EQ(theirs[i].base, ours[i].base);
    EXPECT_EQ(theirs[i].count, ours[i].count);
    EXPECT_EQ(theirs[i].deltas, ours[i].deltas);
    EXPECT_EQ(theirs[i].bad, "");
  }
}

}  // namespace halvern::rtptest
