// Cross-checks the codec against dnspython in both directions: messages we
// build read back in dnspython as the same records, and messages dnspython
// builds (it compresses names) read in ours as dnspython itself reads them.
// Both sides print records in one text form (Describe below, describe() in
// the script). Python runs once per test program.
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
#include "base/sprintf.h"
#include "net/dnsmessage/message.h"

namespace halvern::dnsmessage {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kPython = "/usr/bin/python3";

// Reads "name hex" lines of our messages and prints "R name desc"; then
// prints "G name hex desc" for messages dnspython builds.
constexpr const char* kScript = R"PY(
import sys
import dns.edns, dns.flags, dns.message, dns.name, dns.rcode, dns.rdata, dns.rdataclass
import dns.rdatatype, dns.rrset, dns.ipv6

def rdata_text(rd):
    t = rd.rdtype
    if t == 1: return rd.address
    if t == 28: return dns.ipv6.inet_aton(rd.address).hex()
    if t in (2, 5, 12): return rd.target.to_text()
    if t == 16: return ",".join(s.hex() for s in rd.strings)
    if t == 33: return "%d %d %d %s" % (rd.priority, rd.weight, rd.port, rd.target)
    if t == 6: return "%s %s %d %d %d %d %d" % (rd.mname, rd.rname, rd.serial, rd.refresh,
                                                  rd.retry, rd.expire, rd.minimum)
    return rd.to_wire().hex()

def rrset_lines(tag, rrset):
    return ["%s:%s %d %d %d %s" % (tag, rrset.name, rrset.rdtype, rrset.rdclass, rrset.ttl, rdata_text(rd))
            for rd in rrset]

def describe(m):
    out = ["H:%d %x %d %d" % (m.id, m.flags & 0x87B0, m.opcode(), m.flags & 0xF)]
    for q in m.question:
        out.append("Q:%s %d %d" % (q.name, q.rdtype, q.rdclass))
    for tag, sec in (("AN", m.answer), ("NS", m.authority), ("AR", m.additional)):
        for rrset in sec:
            out += rrset_lines(tag, rrset)
    if m.opt is not None:
        opts = ",".join("%d:%s" % (o.otype, o.to_wire().hex()) for o in m.options)
        out.append("AR:. 41 %d %d %s" % (m.payload, m.opt.ttl, opts))
    return " ; ".join(out)

for line in sys.stdin:
    name, h = line.split()
    print("R", name, describe(dns.message.from_wire(bytes.fromhex(h))))

IN = dns.rdataclass.IN
def rr(name, ttl, rdtype, text):
    return dns.rrset.from_text(name, ttl, IN, rdtype, text)

made = {}
m = dns.message.make_response(dns.message.make_query("www.example.com.", "A"))
m.answer.append(rr("www.example.com.", 300, "CNAME", "web.example.com."))
m.answer.append(rr("web.example.com.", 60, "A", "192.0.2.1", ))
m.answer[-1].add(dns.rdata.from_text(IN, dns.rdatatype.A, "192.0.2.2"))
m.authority.append(rr("example.com.", 3600, "NS", "ns1.example.com."))
m.additional.append(rr("ns1.example.com.", 3600, "AAAA", "2001:db8::53"))
made["compressed"] = m

m = dns.message.make_query("Host.Example.", "AAAA", use_edns=0, payload=1232, want_dnssec=True,
                           options=[dns.edns.GenericOption(10, bytes(range(8))),
                                    dns.edns.GenericOption(65001, b""),
                                    dns.edns.GenericOption(65002, b"xyz")])
m.flags |= dns.flags.AD | dns.flags.CD
made["opt-options"] = m

m = dns.message.make_response(dns.message.make_query("nx.example.org.", "A"))
m.set_rcode(dns.rcode.NXDOMAIN)
m.flags |= dns.flags.AA
m.authority.append(rr("example.org.", 10, "SOA", "ns.example.org. hostmaster.example.org. 4294967295 1 2 3 4"))
made["soa"] = m

m = dns.message.make_response(dns.message.make_query("_sip._tcp.example.net.", "SRV"))
m.answer.append(rr("_sip._tcp.example.net.", 5, "SRV", "10 60 5060 sip.example.net."))
m.answer[-1].add(dns.rdata.from_text(IN, dns.rdatatype.SRV, "20 0 0 ."))
made["srv"] = m

m = dns.message.make_response(dns.message.make_query("t.example.", "TXT"))
m.answer.append(rr("t.example.", 5, "TXT", '"one" "" "%s" "sp ace"' % ("x" * 255)))
made["txt-multi"] = m

m = dns.message.make_response(dns.message.make_query("u.example.", 65280))
m.answer.append(rr("u.example.", 7, 65280, r"\# 5 00c00cffee"))
m.answer.append(rr("u.example.", 7, "HINFO", '"cpu" "os"'))
made["unknown"] = m

m = dns.message.make_response(dns.message.make_query("MiXeD.CaSe.Example.", "PTR"))
m.answer.append(rr("MiXeD.CaSe.Example.", 5, "PTR", "Target.CASE.example."))
m.answer.append(rr("mixed.case.example.", 5, "A", "10.0.0.1"))
m.opcode = 0
made["mixed-case"] = m

for name, m in made.items():
    w = m.to_wire()
    print("G", name, w.hex(), describe(dns.message.from_wire(w)))
)PY";

Bytes FromHex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

std::string BodyText(const ResourceBody& body) {
  struct Visitor {
    std::string operator()(const AResource& r) { return Sprintf("%d.%d.%d.%d", r.A[0], r.A[1], r.A[2], r.A[3]); }
    std::string operator()(const AAAAResource& r) { return HexEncode(r.AAAA); }
    std::string operator()(const CNAMEResource& r) { return r.CNAME; }
    std::string operator()(const NSResource& r) { return r.NS; }
    std::string operator()(const PTRResource& r) { return r.PTR; }
    std::string operator()(const TXTResource& r) {
      std::string s;
      for (const auto& t : r.TXT) s += (s.empty() ? "" : ",") + HexEncode({reinterpret_cast<const uint8_t*>(t.data()), t.size()});
      return s;
    }
    std::string operator()(const SRVResource& r) {
      return Sprintf("%d %d %d %s", r.Priority, r.Weight, r.Port, r.Target);
    }
    std::string operator()(const SOAResource& r) {
      return Sprintf("%s %s %d %d %d %d %d", r.NS, r.MBox, r.Serial, r.Refresh, r.Retry, r.Expire, r.MinTTL);
    }
    std::string operator()(const OPTResource& r) {
      std::string s;
      for (const auto& o : r.Options) s += (s.empty() ? "" : ",") + Sprintf("%d:", o.Code) + HexEncode(o.Data);
      return s;
    }
    std::string operator()(const UnknownResource& r) { return HexEncode(r.Data); }
  };
  return std::visit(Visitor{}, body);
}

// The text form the script's describe() prints.
std::string Describe(const Message& m) {
  const Header& h = m.Header;
  const int flags = (h.Response ? 0x8000 : 0) | (h.Authoritative ? 0x400 : 0) | (h.Truncated ? 0x200 : 0) |
                    (h.RecursionDesired ? 0x100 : 0) | (h.RecursionAvailable ? 0x80 : 0) |
                    (h.AuthenticData ? 0x20 : 0) | (h.CheckingDisabled ? 0x10 : 0);
  std::vector<std::string> out = {Sprintf("H:%d %x %d %d", h.ID, flags, h.OpCode, int(h.RCode))};
  for (const auto& q : m.Questions) out.push_back(Sprintf("Q:%s %d %d", q.Name, int(q.Type), int(q.Class)));
  for (const auto& [tag, sec] : {std::pair{"AN", &m.Answers}, {"NS", &m.Authorities}, {"AR", &m.Additionals}}) {
    for (const auto& r : *sec) {
      const auto& rh = r.Header;
      out.push_back(Sprintf("%s:%s %d %d %d %s", tag, rh.Name, int(rh.Type), int(rh.Class), rh.TTL, BodyText(r.Body)));
    }
  }
  std::string s;
  for (const auto& l : out) s += (s.empty() ? "" : " ; ") + l;
  return s;
}

Resource Rec(std::string name, uint32_t ttl, ResourceBody body, Type type = Type(0)) {
  ResourceHeader h{.Name = std::move(name), .Type = type, .TTL = ttl};
  if (type == Type(0)) h.Type = BodyType(body);
  return {h, std::move(body)};
}

// Our messages, each built uncompressed and compressed. Records that
// dnspython would merge into one set stay adjacent and share a TTL; OPT
// comes last, where dnspython puts it back.
std::map<std::string, Message> OurCases() {
  std::map<std::string, Message> cases;

  Message q;
  q.Header = {.ID = 0xBEEF, .OpCode = 0, .RecursionDesired = true, .AuthenticData = true};
  q.Questions = {{"WwW.ExAmPle.CoM.", Type::AAAA, Class::INET}};
  q.Additionals = {{{.Name = ".", .Type = Type::OPT, .Class = Class(4096), .TTL = 0x8000},
                    OPTResource{{{8, {0, 1, 24, 0, 192, 0, 2}}, {65001, {}}}}}};
  cases["query-edns"] = q;

  Message r;
  r.Header = {.ID = 7, .Response = true, .OpCode = 0, .Authoritative = true, .RecursionDesired = true,
              .RecursionAvailable = true};
  r.Questions = {{"a.Example.com.", Type::ALL, Class::INET}};
  r.Answers = {
      Rec("a.Example.com.", 5, AResource{{100, 64, 0, 1}}),
      Rec("a.Example.com.", 5, AResource{{100, 64, 0, 2}}),
      Rec("a.Example.com.", 5, AAAAResource{{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53}}),
      Rec("c.Example.com.", 30, CNAMEResource{"a.Example.com."}),
      Rec("1.0.64.100.in-addr.arpa.", 5, PTRResource{"a.Example.com."}),
      Rec("t.Example.com.", 5, TXTResource{{"v=1", "", std::string(255, 'z')}}),
      Rec("_x._udp.Example.com.", 5, SRVResource{1, 2, 5353, "srv.Example.com."}),
      Rec("u.Example.com.", 9, UnknownResource{{0xde, 0xad, 0xbe, 0xef}}, Type(65280)),
  };
  r.Authorities = {Rec("Example.com.", 5, NSResource{"ns.Example.com."}),
                   Rec("Example.com.", 10,
                       SOAResource{"ns.Example.com.", "hostmaster.Example.com.", 0xFFFFFFFF, 10, 10, 10, 10})};
  r.Additionals = {{{.Name = ".", .Type = Type::OPT, .Class = Class(1232), .TTL = 0}, OPTResource{}}};
  cases["response-all-types"] = r;

  Message e;
  e.Header = {.ID = 1, .Response = true, .OpCode = 2, .Truncated = true, .CheckingDisabled = true,
              .RCode = RCode::Refused};
  e.Questions = {{"x.", Type(65535), Class::CHAOS}};
  cases["header-bits"] = e;

  Message root;
  root.Header = {.ID = 2, .Response = true};
  root.Questions = {{".", Type::NS, Class::INET}};
  root.Answers = {Rec(".", 5, NSResource{"a.root-servers.net."})};
  cases["root-name"] = root;
  return cases;
}

class DnspythonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access(kPython, X_OK) != 0 ||
        std::system((std::string(kPython) + " -c 'import dns.message' >/dev/null 2>&1").c_str()) != 0) {
      skip_ = "python3-dnspython is missing: run scripts/setup";
      return;
    }
    std::string input;
    for (const auto& [name, m] : OurCases()) {
      for (bool compress : {false, true}) {
        Result<Bytes> wire = m.Build(compress);
        if (!wire.ok()) {
          error_ = name + ": " + wire.error().Message();
          return;
        }
        built_[name + (compress ? "/compressed" : "/plain")] = *wire;
        input += name + (compress ? "/compressed " : "/plain ") + HexEncode(*wire) + "\n";
      }
    }
    const basetest::TempDir tmp("dnsmessage-py");
    const std::string dir = tmp.str(), py = dir + "/s.py", in = dir + "/in", out = dir + "/out";
    std::ofstream(py) << kScript;
    std::ofstream(in) << input;
    const int rc = std::system((std::string(kPython) + " " + py + " <" + in + " >" + out).c_str());
    {
      std::ifstream is(out);
      for (std::string line; std::getline(is, line);) lines_.push_back(line);
    }
    if (rc != 0) error_ = "the dnspython script failed (its error is above)";
  }

  // A failure in SetUpTestSuite would make ctest report the tests as
  // skipped, so each test fails on its own instead.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (!error_.empty()) FAIL() << error_;
  }

  static inline std::string skip_;
  static inline std::string error_;
  static inline std::map<std::string, Bytes> built_;
  static inline std::vector<std::string> lines_;
};

TEST_F(DnspythonTest, DnspythonReadsWhatWeBuild) {
  const auto cases = OurCases();
  std::map<std::string, std::string> read;
  for (const auto& line : lines_) {
    if (line.rfind("R ", 0) != 0) continue;
    const size_t sp = line.find(' ', 2);
    read[line.substr(2, sp - 2)] = line.substr(sp + 1);
  }
  ASSERT_EQ(read.size(), 2 * cases.size());
  for (const auto& [name, m] : cases) {
    for (const char* variant : {"/plain", "/compressed"}) {
      SCOPED_TRACE(name + variant);
      EXPECT_EQ(read[name + variant], Describe(m));
    }
    EXPECT_LE(built_[name + "/compressed"].size(), built_[name + "/plain"].size()) << name;
  }
  EXPECT_LT(built_["response-all-types/compressed"].size(), built_["response-all-types/plain"].size());
}

TEST_F(DnspythonTest, WeReadWhatDnspythonBuilds) {
  int seen = 0;
  for (const auto& line : lines_) {
    if (line.rfind("G ", 0) != 0) continue;
    std::istringstream is(line.substr(2));
    std::string name, hex;
    is >> name >> hex;
    std::string want;
    std::getline(is >> std::ws, want);
    SCOPED_TRACE(name);
    const Bytes wire = FromHex(hex);
    Result<Message> m = Message::Parse(wire);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(Describe(*m), want);
    // What we read builds again into a message that reads the same.
    Result<Bytes> again = m->Build(true);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    Result<Message> m2 = Message::Parse(*again);
    ASSERT_TRUE(m2.ok()) << m2.error().Message();
    EXPECT_EQ(*m2, *m);
    ++seen;
  }
  EXPECT_EQ(seen, 7);
}

}  // namespace
}  // namespace halvern::dnsmessage
