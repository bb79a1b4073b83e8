// Checksum verification against packets scapy builds, and the hand-off of a
// batch to the stack. Needs python3-scapy (scripts/setup installs it).
#include "wgengine/netstack/gro/gro.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/tcpip/wire.h"

namespace halvern::gro {
namespace {

// One case a line: name|hex|1 when the checksums hold, else 0.
constexpr const char* kCases = R"PY(
import logging
logging.getLogger("scapy").setLevel(logging.ERROR)
from scapy.all import IP, IPv6, TCP, UDP, ICMPv6EchoRequest, IPv6ExtHdrHopByHop, Raw, raw

A4, B4, A6, B6 = "100.64.0.1", "100.64.0.2", "fd7a::1", "fd7a::2"
data = Raw(bytes(range(33)))

def corrupt(b, at):
    b = bytearray(b)
    b[at] ^= 0xff
    return bytes(b)

tcp4 = raw(IP(src=A4, dst=B4) / TCP(sport=1, dport=2, flags="S") / data)
cases = [
    ("tcp4", tcp4, 1),
    ("tcp4 bad ip header checksum", corrupt(tcp4, 10), 0),
    ("tcp4 bad tcp checksum", corrupt(tcp4, 36), 0),
    ("tcp4 bad tcp checksum, more fragments",
     raw(IP(src=A4, dst=B4, flags="MF") / TCP(sport=1, dport=2, chksum=0x1234) / data), 1),
    ("udp4 bad checksum", corrupt(raw(IP(src=A4, dst=B4) / UDP(sport=1, dport=2) / data), 26), 0),
    ("tcp6", raw(IPv6(src=A6, dst=B6) / TCP(sport=1, dport=2) / data), 1),
    ("udp6 behind hop-by-hop", raw(IPv6(src=A6, dst=B6) / IPv6ExtHdrHopByHop() / UDP(sport=1, dport=2) / data), 1),
    ("udp6 behind hop-by-hop bad checksum",
     raw(IPv6(src=A6, dst=B6) / IPv6ExtHdrHopByHop() / UDP(sport=1, dport=2, chksum=0x1234) / data), 0),
    ("icmp6 echo bad checksum", raw(IPv6(src=A6, dst=B6) / ICMPv6EchoRequest(id=1, seq=2, cksum=0x1234)), 1),
]
for name, b, ok in cases:
    print("%s|%s|%d" % (name, b.hex(), ok))
)PY";

// Checks RXChecksumOffload against packets that a Python script prints, and GRO against packets
// built by hand. Each script line is split into a name, hex bytes and the expected verdict, then
// decoded and offloaded, and an accepted copy must equal its input. The GRO test uses a dispatcher
// that records what it is given, so order, refusals and reuse of a pooled object can be compared
// after the flush.
std::vector<std::string> Split(const std::string& s, char sep) {
  // Starting with one empty field makes n separators give n + 1 fields, so "tcp4|45|1" gives three
  // and an empty string gives one.
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::vector<uint8_t> FromHex(const std::string& h) {
  std::vector<uint8_t> b;
  // Reads two digits a step, so "4500" becomes 0x45, 0x00. The bound ignores an odd last digit,
  // and stoi throws if a pair does not start with a hex digit.
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

std::vector<std::string> ScapyCases() {
  std::string cmd = "/usr/bin/python3 -c '";
  // The script sits inside single quotes for the shell, so a quote within it has to close the
  // string, add an escaped quote and open the string again.
  for (const char* c = kCases; *c; c++) cmd += *c == '\'' ? std::string("'\\''") : std::string(1, *c);
  // Merging stderr puts a Python error among the lines, where the test's failure message can show
  // it.
  cmd += "' 2>&1";
  std::vector<std::string> lines;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return lines;
  std::string cur;
  // ch is an int so that EOF stays distinct from the byte 0xff. Only text ended by a newline
  // becomes a line.
  for (int ch; (ch = fgetc(f)) != EOF;) {
    if (ch == '\n') {
      lines.push_back(std::exchange(cur, {}));
    } else {
      cur += char(ch);
    }
  }
  pclose(f);
  return lines;
}

TEST(RXChecksumOffloadTest, ScapyCases) {
  const std::vector<std::string> lines = ScapyCases();
  // The script prints nine cases. Fewer lines mean it did not run to its end, and the first line
  // of output then usually tells why.
  ASSERT_GE(lines.size(), 9u) << (lines.empty() ? "no output" : lines[0]) << ": is python3-scapy installed?";
  for (const std::string& line : lines) {
    const std::vector<std::string> f = Split(line, '|');
    ASSERT_EQ(f.size(), 3u) << line;
    SCOPED_TRACE(f[0]);
    std::vector<uint8_t> b = FromHex(f[1]);
    packet::Parsed p;
    p.Decode(b);
    tcpip::PacketBufferPtr out = RXChecksumOffload(&p);
    ASSERT_EQ(bool(out), f[2] == "1");
    if (!out) continue;
    EXPECT_TRUE(out->checksum_validated);
    EXPECT_EQ(out->network_protocol, (b[0] >> 4) == 4 ? tcpip::kEtherTypeIPv4 : tcpip::kEtherTypeIPv6);
    EXPECT_EQ(std::vector<uint8_t>(out->bytes().begin(), out->bytes().end()), b);
    // These packets name the extension header as their next header, so the offload must have
    // replaced the protocol with the one it found behind it.
    if (f[0].find("hop-by-hop") != std::string::npos) {
      EXPECT_EQ(p.IPProto, ipproto::kUDP);
    }
  }
}

class Recorder : public tcpip::NetworkDispatcher {
 public:
  void DeliverNetworkPacket(uint16_t protocol, const tcpip::PacketBufferPtr& pkt) override {
    // The bytes are copied, so they can be compared after the packet buffer is gone.
    got.emplace_back(protocol, std::vector<uint8_t>(pkt->bytes().begin(), pkt->bytes().end()));
  }
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> got;
};

// An IPv4 packet of an unchecked protocol (GRE), so any bytes after a valid
// header pass.
std::vector<uint8_t> GRE(uint8_t tag) {
  // The total length of 21 is the 20-byte header plus the tag, and 47 is GRE's protocol number.
  // The checksum bytes 10 and 11 must be zero while the sum is taken.
  std::vector<uint8_t> b = {0x45, 0, 0, 21, 0, 0, 0, 0, 64, 47, 0, 0, 100, 64, 0, 1, 100, 64, 0, 2, tag};
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (b[i] << 8) | b[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The words add up to 0x14dc7, which folds to 0x4dc8. Its complement 0xb237 is stored high byte
  // first, as 0xb2 and 0x37.
  b[10] = uint8_t(~sum >> 8);
  b[11] = uint8_t(~sum);
  return b;
}

TEST(GROTest, FlushDeliversTheBatchInOrder) {
  Recorder r;
  GRO* g = NewGRO();
  g->SetDispatcher(&r);
  std::vector<std::vector<uint8_t>> pkts = {GRE(1), GRE(2), GRE(3)};
  pkts[1][10] ^= 1;  // refused: bad header checksum
  for (auto& b : pkts) {
    packet::Parsed p;
    p.Decode(b);
    g->Enqueue(&p);
  }
  g->Flush();
  ASSERT_EQ(r.got.size(), 2u);
  EXPECT_EQ(r.got[0].second, pkts[0]);
  EXPECT_EQ(r.got[1].second, pkts[2]);
  EXPECT_EQ(r.got[0].first, tcpip::kEtherTypeIPv4);

  // Without a dispatcher nothing is kept, and a reused object starts empty.
  g = NewGRO();
  // The free list hands out the object put back last, so g is the one just flushed, without its
  // dispatcher.
  packet::Parsed p;
  p.Decode(pkts[0]);
  g->Enqueue(&p);
  // Set only after Enqueue, so Flush has somewhere to deliver but holds nothing, and the count
  // stays at 2.
  g->SetDispatcher(&r);
  g->Flush();
  EXPECT_EQ(r.got.size(), 2u);
}

}  // namespace
}  // namespace halvern::gro
