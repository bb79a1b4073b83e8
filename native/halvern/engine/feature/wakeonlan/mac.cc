// Hardware addresses: parsing, the advertised list and the magic packet.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "base/sprintf.h"
#include "feature/wakeonlan/wakeonlan.h"

namespace halvern::wakeonlan {

namespace {

// Gives -1 for a character that is not a hex digit, so test the result before shifting it.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups of `width` hex digits (2 or 4) joined by sep.
bool parseGroups(std::string_view s, char sep, size_t width, std::vector<uint8_t>& out) {
  // n groups with n-1 separators take n*(width+1)-1 characters, so one more makes the length
  // divisible: 17 characters at width 2 give 18/3 = 6 groups. The check below refuses a trailing
  // separator (18+1 = 19) and keeps every index in range.
  const size_t groups = (s.size() + 1) / (width + 1);
  if (groups * (width + 1) != s.size() + 1) return false;
  for (size_t g = 0; g < groups; g++) {
    const size_t at = g * (width + 1);
    if (g > 0 && s[at - 1] != sep) return false;
    // Two digits make one byte, so a group of four gives two. After a failure out may hold some
    // bytes, and the caller must drop them.
    for (size_t i = 0; i < width; i += 2) {
      const int hi = hexDigit(s[at + i]), lo = hexDigit(s[at + i + 1]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
  }
  return true;
}

// Matched against an address's first three bytes. Keep the count 11 equal to the number of rows: a
// larger one would add zero rows, which match 00:00:00.
constexpr std::array<std::array<uint8_t, 3>, 11> kIgnoreWakeOUI = {{
    {0x00, 0x15, 0x5d}, {0x00, 0x50, 0x56}, {0x00, 0x1c, 0x14}, {0x00, 0x05, 0x69},
    {0x00, 0x0c, 0x29}, {0x00, 0x1c, 0x42}, {0x08, 0x00, 0x27}, {0x00, 0x21, 0xf6},
    {0x00, 0x14, 0x4f}, {0x00, 0x0f, 0x4b}, {0x52, 0x54, 0x00},
}};

// Compared whole, after keepMAC has cut trailing digits: "utun3" matches and "lower0" does not.
constexpr std::string_view kIgnoreBaseNames[] = {"ap", "lo", "gif", "llw", "stf", "anpi", "awdl", "utun", "bridge"};

}  // namespace

Result<std::vector<uint8_t>> ParseMAC(std::string_view s) {
  std::vector<uint8_t> out;
  bool ok = false;
  // The length test comes first so that s[2] and s[4] exist; 14 is the length of the shortest
  // valid form, three dotted groups.
  if (s.size() >= 14 && s[2] == ':') {
    ok = parseGroups(s, ':', 2, out);
  } else if (s.size() >= 14 && s[2] == '-') {
    ok = parseGroups(s, '-', 2, out);
  } else if (s.size() >= 14 && s[4] == '.') {
    ok = parseGroups(s, '.', 4, out);
  }
  // parseGroups takes any number of groups, so five or seven bytes are refused only here.
  if (ok && (out.size() == 6 || out.size() == 8 || out.size() == 20)) return out;
  return Errorf("address %s: invalid MAC address", s);
}

std::string FormatMAC(const std::vector<uint8_t>& mac) {
  std::string out;
  for (size_t i = 0; i < mac.size(); i++) {
    if (i > 0) out += ':';
    out += Sprintf("%02x", mac[i]);
  }
  return out;
}

// The length is not checked: 6 + 16*6 = 102, but an 8-byte address would give 134.
std::vector<uint8_t> magicPacket(const std::vector<uint8_t>& mac) {
  std::vector<uint8_t> p(6, 0xff);
  p.reserve(kMagicPacketSize);
  for (int i = 0; i < 16; i++) p.insert(p.end(), mac.begin(), mac.end());
  return p;
}

std::vector<NetInterface> hostInterfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface is listed once per address, and an entry may have none; the AF_PACKET one
    // carries the hardware address.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    NetInterface ni{.name = a->ifa_name, .flags = a->ifa_flags};
    // sll_halen can exceed the 8 bytes stored (a 20-byte address, say), so the copy is clamped;
    // keepMAC then refuses it for its size.
    const size_t n = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
    ni.mac.assign(ll->sll_addr, ll->sll_addr + n);
    out.push_back(std::move(ni));
  }
  freeifaddrs(list);
  return out;
}

bool keepMAC(std::string_view ifName, const std::vector<uint8_t>& mac) {
  if (mac.size() != 6) return false;
  std::string_view base = ifName;
  while (!base.empty() && base.back() >= '0' && base.back() <= '9') base.remove_suffix(1);
  if (std::find(std::begin(kIgnoreBaseNames), std::end(kIgnoreBaseNames), base) != std::end(kIgnoreBaseNames)) {
    return false;
  }
  if (mac[0] == 0x02 && mac[1] == 0x42) return false;
  for (const auto& oui : kIgnoreWakeOUI) {
    // Reads three bytes of mac, which the size check at the top guarantees.
    if (std::equal(oui.begin(), oui.end(), mac.begin())) return false;
  }
  return true;
}

std::vector<std::string> autoWoLMACs(const std::vector<NetInterface>& ifs) {
  std::vector<std::string> out;
  for (const NetInterface& ni : ifs) {
    const unsigned want = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
    if ((ni.flags & want) != want || (ni.flags & IFF_LOOPBACK)) continue;
    if (!keepMAC(ni.name, ni.mac)) continue;
    out.push_back(FormatMAC(ni.mac));
    if (out.size() == 10) break;
  }
  return out;
}

// list is called only for "auto". The words are case-sensitive, so "AUTO" is parsed as an address,
// logged and dropped. An address given outright skips keepMAC.
std::vector<std::string> getWoLMACs(std::string_view knob, const std::function<std::vector<NetInterface>()>& list,
                                    const logger::Logf& logf) {
  if (knob.empty() || knob == "off" || knob == "false") return {};
  if (knob == "auto") return autoWoLMACs(list());
  Result<std::vector<uint8_t>> mac = ParseMAC(knob);
  if (!mac.ok()) {
    logf("invalid MAC %q", knob);
    return {};
  }
  return {FormatMAC(*mac)};
}

}  // namespace halvern::wakeonlan
