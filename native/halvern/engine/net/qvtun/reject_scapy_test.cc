// The in-band reject for a refused connection request, as scapy sees it:
// scapy builds the requests and dissects what the wrapper sends back. Needs
// python3-scapy (scripts/setup installs it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "net/qvtun/fake_tun.h"
#include "net/qvtun/wrapper.h"
#include "types/wire/codec.h"
#include "wgengine/filter/match.h"

namespace halvern::qvtun {
namespace {

// Prints the hex of each request: name|hex.
constexpr const char* kRequests = R"PY(
import logging
logging.getLogger("scapy").setLevel(logging.ERROR)
from scapy.all import IP, IPv6, TCP, raw
for name, p in [("syn4", IP(src="100.64.0.9", dst="100.64.0.1") / TCP(sport=40000, dport=80, flags="S")),
                ("synecn4", IP(src="100.64.0.9", dst="100.64.0.1") / TCP(sport=40001, dport=80, flags="SEC")),
                ("syn6", IPv6(src="fd7a::9", dst="fd7a::1") / TCP(sport=40000, dport=80, flags="S"))]:
    print("%s|%s" % (name, raw(p).hex()))
)PY";

// Reads reject hex lines; prints what scapy dissects, with "bad-sum" when the
// IPv4 header checksum does not hold.
constexpr const char* kDissect = R"PY(
import sys, logging
logging.getLogger("scapy").setLevel(logging.ERROR)
from scapy.all import IP, raw
for line in sys.stdin:
    b = bytes.fromhex(line.strip())
    p = IP(b)
    fresh = IP(raw(p))
    del fresh.chksum
    ok = IP(raw(fresh)).chksum == p.chksum
    pl = bytes(p.payload)
    print("%s>%s proto=%d kind=%s ipproto=%d reason=%s ports=%d,%d%s" % (
        p.src, p.dst, p.proto, chr(pl[0]), pl[1], chr(pl[2]), int.from_bytes(pl[3:5], "big"),
        int.from_bytes(pl[5:7], "big"), "" if ok else " bad-sum"))
)PY";

std::vector<std::string> RunPython(const char* script, const std::string& input) {
  char dir[] = "/tmp/qvtun-scapy-XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  const std::string py = std::string(dir) + "/s.py", in = std::string(dir) + "/in";
  std::ofstream(py) << script;
  std::ofstream(in) << input;
  std::vector<std::string> lines;
  if (FILE* f = popen(("/usr/bin/python3 " + py + " <" + in + " 2>&1").c_str(), "r")) {
    std::string cur;
    for (int ch; (ch = fgetc(f)) != EOF;) {
      if (ch != '\n') {
        cur += char(ch);
      } else if (!cur.empty()) {
        lines.push_back(std::exchange(cur, {}));
      }
    }
    pclose(f);
  }
  std::remove(py.c_str());
  std::remove(in.c_str());
  rmdir(dir);
  return lines;
}

std::vector<uint8_t> FromHex(const std::string& h) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

filter::AddrSet MeshLocalNets() {
  prefixtable::IPSet::Builder b;
  b.AddPrefix(netip::MustParsePrefix("100.64.0.0/10"));
  b.AddPrefix(netip::MustParsePrefix("fd7a::/16"));
  return std::move(b).Build();
}

// The rejects the wrapper sends for the scapy requests under filter f.
std::vector<std::string> RejectsUnder(std::shared_ptr<filter::Filter> f, const std::vector<std::string>& requests) {
  usermetric::Registry reg;
  auto bus = eventbus::Bus::New();
  auto w = Wrapper::Wrap(logger::Discard, NewFake(), reg, bus);
  w->SetFilter(std::move(f));
  w->Start();
  // The reader stands for the WireGuard device: a reject waits in the
  // one-entry outbound queue until Read takes it. A marker after each
  // request tells the reader when that request's reject would have come.
  std::string hex;
  std::thread reader([&] {
    std::vector<uint8_t> out(64 + 65535);
    uint8_t* ptr = out.data();
    size_t size = 0;
    for (size_t markers = 0; markers < requests.size();) {
      auto n = w->Read({&ptr, 1}, {&size, 1}, 64);
      if (!n.ok()) return;
      if (*n != 1) continue;
      if (size == 1) {
        markers++;
      } else {
        hex += HexEncode({ptr + 64, size}) + "\n";
      }
    }
  });
  for (const std::string& line : requests) {
    std::vector<uint8_t> buf(kPacketStartOffset);
    const std::vector<uint8_t> req = FromHex(line.substr(line.find('|') + 1));
    buf.insert(buf.end(), req.begin(), req.end());
    const std::span<uint8_t> bufs[] = {buf};
    EXPECT_EQ(*w->Write(bufs, kPacketStartOffset), 0u);
    EXPECT_FALSE(w->InjectOutbound({0x45}));
  }
  reader.join();
  w->Close();
  bus->Close();
  return RunPython(kDissect, hex);
}

TEST(RejectScapyTest, RefusedIPv4SynGetsReject) {
  const std::vector<std::string> requests = RunPython(kRequests, "");
  ASSERT_EQ(requests.size(), 3u) << (requests.empty() ? "no output" : requests[0])
                                 << ": is python3-scapy installed?";
  std::vector<corvcfg::FilterRule> none;
  auto [matches, err] = filter::MatchesFromFilterRules(none);
  ASSERT_FALSE(err);
  const std::string want = "100.64.0.1>100.64.0.9 proto=99 kind=! ipproto=6 reason=%c ports=%d,80";
  char a0[128], a1[128], s0[128], s1[128];
  std::snprintf(a0, sizeof a0, want.c_str(), 'A', 40000);
  std::snprintf(a1, sizeof a1, want.c_str(), 'A', 40001);
  std::snprintf(s0, sizeof s0, want.c_str(), 'S', 40000);
  std::snprintf(s1, sizeof s1, want.c_str(), 'S', 40001);
  // Nothing for the IPv6 request.
  EXPECT_EQ(RejectsUnder(filter::Filter::New(matches, nullptr, MeshLocalNets(), std::nullopt, nullptr, logger::Discard),
                         requests),
            (std::vector<std::string>{a0, a1}));
  EXPECT_EQ(RejectsUnder(filter::Filter::NewShieldsUpFilter(MeshLocalNets(), std::nullopt, nullptr, logger::Discard),
                         requests),
            (std::vector<std::string>{s0, s1}));
}

}  // namespace
}  // namespace halvern::qvtun
