// Cross-checks against scapy: packets scapy builds decode to the fields scapy
// dissects, and packets we build or rewrite carry the checksums scapy
// computes. Needs python3-scapy (scripts/setup installs it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/basetest/temp_dir.h"
#include "base/hex.h"
#include "net/packet/checksum/checksum.h"
#include "net/packet/packet.h"
#include "net/packet/qvmp.h"

namespace halvern::packet {
namespace {

using netip::MustParseAddr;
using Bytes = std::vector<uint8_t>;

// SetUp probes this same absolute path that RunPython later runs, so a different python3 found
// through PATH plays no part.
constexpr const char* kPython = "/usr/bin/python3";

// Packet cases, one line each:
//   name|hex|version|proto|src|dst|sport|dport|flags|subofs|dataofs|payload
// The expected version and protocol are the decoder's rules for the case;
// every other field is what scapy's dissection reports ("" / -1 / "-" where
// the case does not define it).
constexpr const char* kGenerate = R"PY(
import logging
logging.getLogger("scapy").setLevel(logging.ERROR)
from scapy.all import (IP, IPv6, TCP, UDP, ICMP, SCTP, Raw, IPOption_RR, IPv6ExtHdrFragment,
                       IPv6ExtHdrHopByHop, ICMPv6EchoRequest, fragment, fragment6, raw)

def emit(name, b, version, proto, **f):
    print("|".join([name, b.hex(), str(version), str(proto), f.get("src", ""), f.get("dst", ""),
                    str(f.get("sport", 0)), str(f.get("dport", 0)), str(f.get("flags", 0)),
                    str(f.get("subofs", -1)), str(f.get("dataofs", -1)),
                    f["payload"].hex() if "payload" in f else "-"]))

def dissect(b):
    """The fields scapy sees in a complete packet."""
    ip = IP(b) if b[0] >> 4 == 4 else IPv6(b)
    f = {"src": ip.src, "dst": ip.dst}
    sub = ip.ihl * 4 if ip.version == 4 else 40
    l4 = ip.payload
    if IPv6ExtHdrFragment in ip:
        sub += 8
        l4 = ip[IPv6ExtHdrFragment].payload
    f["subofs"] = sub
    if isinstance(l4, TCP):
        f.update(sport=l4.sport, dport=l4.dport, flags=int(l4.flags), dataofs=sub + 4 * l4.dataofs,
                 payload=bytes(l4.payload))
    elif isinstance(l4, UDP):
        f.update(sport=l4.sport, dport=l4.dport, dataofs=sub + 8, payload=bytes(l4.payload))
    elif isinstance(l4, (ICMP, ICMPv6EchoRequest)):
        f.update(dataofs=sub + 4, payload=raw(l4)[4:])
    elif isinstance(l4, SCTP):
        f.update(sport=l4.sport, dport=l4.dport)
    elif ip.version == 4 and ip.proto == 99 or ip.version == 6 and ip.nh == 99:
        f.update(dataofs=sub, payload=bytes(l4))
    return f

A4, B4 = "100.64.0.1", "100.100.100.100"
A6, B6 = "fd7a:115c:a1e0::1", "fd7a:115c:a1e0::53"
data = bytes(range(48))
whole = [
    ("rw:tcp4", IP(src=A4, dst=B4, id=7) / TCP(sport=41641, dport=443, flags="S", seq=1) / Raw(data[:5]), 6),
    ("tcp4-options", IP(src=A4, dst=B4, options=[IPOption_RR(routers=["1.2.3.4"])]) /
        TCP(sport=1, dport=2, flags="PA", options=[("MSS", 1460), ("WScale", 7), ("NOP", None)]) / Raw(data), 6),
    ("rw:udp4", IP(src=A4, dst=B4) / UDP(sport=53, dport=5353) / Raw(data[:9]), 17),
    ("rw:icmp4", IP(src=A4, dst=B4) / ICMP(type=8, id=0x1234, seq=9) / Raw(data[:3]), 1),
    ("sctp4", IP(src=A4, dst=B4) / SCTP(sport=5000, dport=6000), 132),
    ("qvmp4", IP(src=A4, dst=B4, proto=99) / Raw(b"p" + data[:8]), 99),
    ("rw:tcp6", IPv6(src=A6, dst=B6) / TCP(sport=22, dport=60000, flags="SA") / Raw(data[:7]), 6),
    ("rw:udp6", IPv6(src=A6, dst=B6) / UDP(sport=1, dport=53) / Raw(data[:11]), 17),
    ("rw:icmp6", IPv6(src=A6, dst=B6) / ICMPv6EchoRequest(id=3, seq=4, data=data[:5]), 58),
    ("udp6-mapped", IPv6(src="::ffff:1.2.3.4", dst=B6) / UDP(sport=9, dport=10), 17),
    ("qvmp6", IPv6(src=A6, dst=B6, nh=99) / Raw(b"!" + data[:6]), 99),
    ("hop-by-hop", IPv6(src=A6, dst=B6) / IPv6ExtHdrHopByHop() / UDP(sport=1, dport=2), 0),
]
for name, pkt, proto in whole:
    b = raw(pkt)
    f = dissect(b)
    if proto == 0:
        f = {"src": f["src"], "dst": f["dst"], "subofs": 40}
    emit(name, b, b[0] >> 4, proto, **f)
    # Truncated copies: below the fixed header the version is unusable, else
    # the claimed length no longer fits.
    fixed = 20 if b[0] >> 4 == 4 else 40
    for n in sorted({0, 1, fixed - 1, fixed, len(b) - 1}):
        emit("%s/trunc%d" % (name, n), b[:n], (b[0] >> 4) if n >= fixed else 0, 0)

for i, fr in enumerate(fragment(IP(src=A4, dst=B4) / UDP(sport=7, dport=8) / Raw(bytes(200)), fragsize=48)):
    b = raw(fr)
    if fr.frag == 0:
        emit("frag4-%d" % i, b, 4, 17, sport=7, dport=8, subofs=20, src=A4, dst=B4)
    else:
        emit("frag4-%d" % i, b, 4, 0 if fr.frag < 10 else 255, src=A4, dst=B4, subofs=20)

for i, fr in enumerate(fragment6(IPv6(src=A6, dst=B6) / IPv6ExtHdrFragment() / UDP(sport=7, dport=8) /
                                 Raw(bytes(300)), 100)):
    b = raw(fr)
    off = fr[IPv6ExtHdrFragment].offset
    if off == 0:
        emit("frag6-%d" % i, b, 6, 17, sport=7, dport=8, subofs=48, dataofs=56, src=A6, dst=B6)
    else:
        emit("frag6-%d" % i, b, 6, 0 if off < 10 else 255, src=A6, dst=B6, subofs=48)
)PY";

// Reads "name hex" lines; prints "name ok" or "name BAD <fields>" after
// comparing every checksum field with the one scapy computes afresh.
constexpr const char* kVerify = R"PY(
import sys, logging
logging.getLogger("scapy").setLevel(logging.ERROR)
from scapy.all import IP, IPv6, raw
from scapy.packet import NoPayload

def sums(p):
    out, l = [], p
    while l is not None and not isinstance(l, NoPayload):
        for f in ("chksum", "cksum"):
            if f in l.fields:
                out.append((l.name + "." + f, l.getfieldval(f)))
        l = l.payload
    return out

def clear(p):
    l = p
    while l is not None and not isinstance(l, NoPayload):
        for f in ("chksum", "cksum"):
            if f in l.fields:
                l.setfieldval(f, None)
        l = l.payload

for line in sys.stdin:
    name, h = line.split()
    b = bytes.fromhex(h)
    cls = IP if b[0] >> 4 == 4 else IPv6
    p = cls(b)
    q = p.copy()
    clear(q)
    want = sums(cls(raw(q)))
    have = sums(p)
    bad = [n for (n, v), (_, w) in zip(have, want) if v != w]
    print(name, ("BAD " + ",".join(bad)) if bad or not have else "ok")
)PY";

// Gives each test its own temporary directory and one way to run a Python script in it. Each run
// overwrites the same four files, so runs within a test go one after another; the lines are
// returned by value, so an earlier result survives the next run.
class ScapyTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so a machine without scapy
  // reports a failure instead of quietly passing or skipping.
  void SetUp() override {
    // The cheap check comes first: if the interpreter cannot be executed, no shell is started. The
    // import's output is discarded because its exit status alone decides.
    if (access(kPython, X_OK) != 0 ||
        std::system((std::string(kPython) + " -c 'import scapy.all' >/dev/null 2>&1").c_str()) != 0) {
      FAIL() << "python3-scapy is missing: run scripts/setup";
    }
  }
  // Runs `script` with `input` on stdin; returns its stdout lines.
  std::vector<std::string> RunPython(const char* script, const std::string& input) {
    // Script and input travel through files, so the quotes and newlines in them never meet the
    // shell.
    const std::string py = dir_ + "/s.py", in = dir_ + "/in", out = dir_ + "/out", err = dir_ + "/err";
    // Each unnamed stream is destroyed at the end of its statement, which flushes and closes the
    // file before the shell opens it below.
    std::ofstream(py) << script;
    std::ofstream(in) << input;
    const std::string cmd = std::string(kPython) + " " + py + " <" + in + " >" + out + " 2>" + err;
    const int rc = std::system(cmd.c_str());
    std::ifstream eis(err);
    std::stringstream es;
    es << eis.rdbuf();
    // ASSERT_* needs a function returning void, so a failed run is recorded here with Python's
    // stderr and the function carries on. Callers must check the number of lines themselves.
    EXPECT_EQ(rc, 0) << es.str();
    std::vector<std::string> lines;
    std::ifstream is(out);
    for (std::string l; std::getline(is, l);) {
      if (!l.empty()) lines.push_back(l);
    }
    return lines;
  }

  // Must stay declared before dir_: members are initialised in declaration order, and dir_ reads
  // the path from tmp_.
  const basetest::TempDir tmp_{"packet-scapy"};
  const std::string dir_ = tmp_.str();
};

// Turns two digits at a time into one byte, so "4500" gives 0x45, 0x00. An empty string gives an
// empty packet, which the "/trunc0" cases rely on; a single digit left at the end is ignored.
Bytes FromHex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// std::getline reports no field after a final separator, so that one is added by hand: "a|" gives
// "a" and "". A UDP packet without payload, such as udp6-mapped, ends its line in '|' and would
// otherwise come out with 11 fields instead of 12.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string f; std::getline(ss, f, sep);) out.push_back(f);
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

TEST_F(ScapyTest, DecodeMatchesScapy) {
  const auto lines = RunPython(kGenerate, "");
  // The twelve whole packets make 12 * (1 + 5) = 72 lines with their truncated copies, before any
  // fragment is added. The floor catches a script that stopped part of the way.
  ASSERT_GT(lines.size(), 60u);

  std::map<std::string, Bytes> rewrites;
  // One record serves all lines, so a field left over from the previous packet shows up as a
  // mismatch in the next.
  Parsed p;
  for (const std::string& line : lines) {
    const auto f = Split(line, '|');
    // Has to be fatal, since the checks below index up to f[11].
    ASSERT_EQ(f.size(), 12u) << line;
    SCOPED_TRACE(f[0]);
    Bytes pkt = FromHex(f[1]);
    p.Decode(pkt);
    EXPECT_EQ(p.IPVersion, std::stoi(f[2]));
    EXPECT_EQ(int(p.IPProto), std::stoi(f[3]));
    // Truncated copies are emitted without addresses, and then both address columns are empty.
    if (!f[4].empty()) {
      EXPECT_EQ(p.Src.addr(), MustParseAddr(f[4]));
      EXPECT_EQ(p.Dst.addr(), MustParseAddr(f[5]));
    }
    // Ports and flags have no "unchecked" marker. The script writes 0 by default, so a packet
    // without ports, or one cut short, must report zeros.
    EXPECT_EQ(p.Src.port(), std::stoi(f[6]));
    EXPECT_EQ(p.Dst.port(), std::stoi(f[7]));
    EXPECT_EQ(p.TCPFlags, std::stoi(f[8]));
    if (f[9] != "-1") {
      EXPECT_EQ(p.subofs(), std::stoi(f[9]));
    }
    if (f[10] != "-1") {
      EXPECT_EQ(p.dataofs(), std::stoi(f[10]));
    }
    // "-" leaves the payload unchecked, while an empty column demands an empty payload.
    if (f[11] != "-") {
      EXPECT_EQ(HexEncode(p.Payload()), f[11]);
    }
    // Truncated copies keep the prefix but add a slash, as in "rw:tcp4/trunc19", so this picks
    // just the whole packets. The count below confirms that the set which the rewrite test depends
    // on is there: TCP, UDP and ICMP, each over IPv4 and IPv6.
    if (f[0].rfind("rw:", 0) == 0 && f[0].find('/') == std::string::npos) rewrites[f[0]] = pkt;
  }
  EXPECT_EQ(rewrites.size(), 6u);
}

TEST_F(ScapyTest, BuiltAndRewrittenChecksumsMatchScapy) {
  std::string input;
  // The verifier splits each line at whitespace into exactly two parts, so a name must not contain
  // a space.
  auto add = [&](const std::string& name, std::span<const uint8_t> b) { input += name + " " + HexEncode(b) + "\n"; };

  // Packets we build.
  const auto a4 = MustParseAddr("100.64.0.1"), b4 = MustParseAddr("100.100.100.100");
  const auto a6 = MustParseAddr("fd7a:115c:a1e0::1"), b6 = MustParseAddr("fd7a:115c:a1e0::53");
  // Seven bytes leave the last 16-bit word half filled, which the Internet checksum has to pad
  // with a zero byte.
  const Bytes odd = {1, 2, 3, 4, 5, 6, 7};
  add("icmp4", *Generate(ICMP4Header(IP4Header(1, 0x4242, a4, b4), kICMP4EchoReply, 0), odd));
  add("icmp6-odd", *Generate(ICMP6Header(IP6Header(58, 0x12345, a6, b6), kICMP6EchoRequest, 0), odd));
  add("icmp6-even", *Generate(ICMP6Header(IP6Header(58, 0, a6, b6), kICMP6EchoReply, 0), Bytes{0, 1, 0, 2}));
  // The rejected flow runs from a4:1 to b4:2, while the packet reporting it travels back from b4
  // to a4; hence the swapped IP addresses.
  CorvaneRejectedHeader rej;
  rej.IPSrc = b4;
  rej.IPDst = a4;
  rej.Src = netip::AddrPort(a4, 1);
  rej.Dst = netip::AddrPort(b4, 2);
  rej.Proto = ipproto::kTCP;
  rej.Reason = kRejectACL;
  add("reject4", *Generate(rej, {}));
  add("disco4", *QVMPDiscoKeyAdvertisement{.Src = a4, .Dst = b4}.Marshal());

  // scapy's own packets, rewritten in place.
  const auto lines = RunPython(kGenerate, "");
  int rewritten = 0;
  Parsed p;
  for (const std::string& line : lines) {
    const auto f = Split(line, '|');
    // Same choice as in the decode test. A truncated copy has no complete checksum to update.
    if (f[0].rfind("rw:", 0) != 0 || f[0].find('/') != std::string::npos) continue;
    Bytes pkt = FromHex(f[1]);
    p.Decode(pkt);
    const bool v4 = p.IPVersion == 4;
    // The update is given the record, but the bytes that change are those of pkt, which the record
    // points into. That is why pkt can be added right after.
    checksum::UpdateSrcAddr(&p, v4 ? MustParseAddr("10.0.0.1") : MustParseAddr("fd7a:115c:a1e0::99"));
    add(f[0] + "-src", pkt);
    // Works on the packet whose source was already replaced, so "-dst" carries both new addresses
    // and an error in the first update would show there too.
    checksum::UpdateDstAddr(&p, v4 ? MustParseAddr("192.0.2.77") : MustParseAddr("2001:db8::7:0:1"));
    add(f[0] + "-dst", pkt);
    ++rewritten;
  }
  EXPECT_EQ(rewritten, 6);

  // All packets go through one run, because each run has to start Python and import scapy again.
  const auto verdicts = RunPython(kVerify, input);
  // Five built packets and two for each rewritten one: 5 + 2 * 6 = 17. Without this check, a
  // packet the verifier never reached would go unnoticed, since the loop below sees just the
  // verdicts that were printed.
  ASSERT_EQ(verdicts.size(), size_t(5 + 2 * rewritten));
  // The verdict is what follows the first space, so "icmp4 ok" gives "ok"; for a mismatch the
  // whole line names the differing fields.
  for (const std::string& v : verdicts) EXPECT_EQ(v.substr(v.find(' ') + 1), "ok") << v;
}

}  // namespace
}  // namespace halvern::packet
