// The magic packet we send, byte for byte against the Debian wakeonlan tool.
//
//   namespace wol-<pid>:  wa 10.77.0.1/24 <--veth--> wb 10.77.0.2/24
//   tcpdump -X on wa captures ours (to 255.255.255.255) and wakeonlan's (to
//   10.77.0.255), one run each.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "feature/wakeonlan/wakeonlan.h"
#include "gtest/gtest.h"
#include "platform/nstest/nstest.h"

namespace halvern::wakeonlan {
namespace {

// The UDP payload of the first packet in tcpdump -X output.
std::vector<uint8_t> udpPayloadFromHexDump(const std::string& text) {
  std::vector<uint8_t> bytes;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Dump lines look like "0x0000:  4500 0082 ...  E...". A line counts only if "0x" is its first
    // text and a colon follows, which drops the packet summary line.
    const size_t at = line.find("0x");
    const size_t colon = line.find(':', at);
    if (at == std::string::npos || colon == std::string::npos || line.find_first_not_of(" \t") != at) continue;
    // Hex groups end at the two blanks before the ASCII column.
    const size_t start = line.find_first_not_of(' ', colon + 1);
    const size_t end = line.find("  ", start);
    const std::string hex = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string digits;
    for (char c : hex) {
      if (c != ' ') digits += c;
    }
    // Reads whole pairs only; an odd digit at the end is dropped.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
  }
  if (bytes.empty()) return {};
  // The dump starts at the IP header, whose low nibble gives its length in 4-byte words: 0x45
  // means 5*4 = 20. With the 8-byte UDP header, 28 bytes are skipped, leaving 102 of a 130-byte
  // packet.
  const size_t ihl = (bytes[0] & 0x0f) * 4u;
  if (bytes.size() < ihl + 8) return {};
  return std::vector<uint8_t>(bytes.begin() + static_cast<long>(ihl + 8), bytes.end());
}

// Builds a private network namespace with a veth pair, so the broadcasts stay off the host's
// networks. The test is skipped when the tools or the namespace support are unavailable.
class WoLInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = nstest::Unavailable({"tcpdump", "wakeonlan"}); !why.empty()) {
      GTEST_SKIP() << "Wake-on-LAN interop test skipped: " << why;
    }
    auto ns = nstest::Namespace::Create("wol-" + nstest::UniqueSuffix());
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_.emplace(std::move(*ns));
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "wa", "type", "veth", "peer", "name", "wb"},
             {"ip", "addr", "add", "10.77.0.1/24", "dev", "wa"},
             {"ip", "addr", "add", "10.77.0.2/24", "dev", "wb"},
             {"ip", "link", "set", "wa", "up"},
             {"ip", "link", "set", "wb", "up"}}) {
      // Exec returns an error object, so false means that the command worked.
      ASSERT_FALSE(ns_->Exec(argv)) << argv[0];
    }
    // A veth end has carrier only when both ends are up, so wait before anything is sent.
    ASSERT_FALSE(nstest::WaitLinkUp(*ns_, "wa"));
  }

  // Captures the first packet to dst while send runs repeatedly (tcpdump
  // may not be listening yet for the first ones).
  std::vector<uint8_t> capture(const std::string& dst, const std::function<void()>& send) {
    // The suffix and dst keep the dumps of separate captures apart.
    const std::string out = ::testing::TempDir() + "/wol-dump-" + nstest::UniqueSuffix() + "-" + dst;
    auto p = nstest::Process::Start(
        ns_->ExecArgv({"tcpdump", "-X", "-n", "-l", "-i", "wa", "-c", "1", "udp and dst host " + dst}),
        {.stdout_path = out});
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (!p.ok()) return {};
    int status = -1;
    // A status of -1 means tcpdump is still running. It exits after one packet (-c 1), which ends
    // the loop; 150 rounds bound the wait if none arrives.
    for (int i = 0; i < 150 && status == -1; i++) {
      send();
      status = p->Wait(1);
    }
    EXPECT_EQ(status, 0) << "tcpdump did not see a packet to " << dst;
    std::ifstream f(out);
    std::stringstream text;
    text << f.rdbuf();
    std::remove(out.c_str());
    return udpPayloadFromHexDump(text.str());
  }

  // Optional because it is filled only after SetUp's availability check has passed.
  std::optional<nstest::Namespace> ns_;
};

TEST_F(WoLInterop, SameBytesAsWakeonlanTool) {
  const std::string macText = "0a:1b:2c:3d:4e:5f";
  const std::vector<uint8_t> mac = *ParseMAC(macText);
  netmon::State st;
  st.InterfaceIPs["wa"] = {netip::MustParsePrefix("fe80::1/64"), netip::MustParsePrefix("10.77.0.1/24")};
  st.InterfaceIPs["lo"] = {netip::MustParsePrefix("127.0.0.1/8")};

  std::vector<wakeResult> results;
  const std::vector<uint8_t> ours = capture("255.255.255.255", [&] {
    wakeResult res;
    Error err = nstest::InNamespace(ns_->name(), [&]() -> Error {
      sendWoL(st, mac, sendUDPBroadcast, res);
      return Error();
    });
    EXPECT_FALSE(err);
    results.push_back(res);
  });
  ASSERT_FALSE(results.empty());
  // The sender ran once per capture round, so results may hold several entries; the first is
  // enough.
  EXPECT_EQ(results[0].SentTo, std::vector<std::string>{"wa"});
  // The message after << is evaluated only on failure, so front() is never called on an empty
  // list.
  EXPECT_TRUE(results[0].Errors.empty()) << results[0].Errors.front();

  const std::vector<uint8_t> theirs =
      capture("10.77.0.255", [&] { (void)ns_->Exec({"wakeonlan", "-i", "10.77.0.255", macText}); });
  // The size check comes first because two failed captures would both be empty and compare equal.
  ASSERT_EQ(ours.size(), kMagicPacketSize);
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(ours, magicPacket(mac));
}

}  // namespace
}  // namespace halvern::wakeonlan
