/*
 * Converts protocol numbers to and from text. Marshalling picks one preferred name or falls back
 * to digits, and parsing takes digits, those names and some aliases, so marshalled text reads back
 * as the same number. String is a separate display form.
 */
#include "types/ipproto/ipproto.h"

#include <array>
#include <utility>

#include "base/ascii.h"
#include "util/vizerror/vizerror.h"

namespace halvern::ipproto {
namespace {

struct Name {
  std::string_view name;
  uint8_t proto;
};

// The text form of each protocol that has one.
constexpr std::array<Name, 13> preferredNames = {{
    {"icmp", 1}, {"igmp", 2}, {"ipv4", 4}, {"tcp", 6}, {"egp", 8}, {"igp", 9}, {"udp", 17},
    {"dccp", 33}, {"gre", 47}, {"esp", 50}, {"ah", 51}, {"ipv6-icmp", 58}, {"sctp", 132},
}};

// Every name read by UnmarshalText.
constexpr std::array<Name, 17> acceptedNames = {{
    {"icmp", 1}, {"icmpv4", 1}, {"igmp", 2}, {"ipv4", 4}, {"ip-in-ip", 4}, {"tcp", 6}, {"egp", 8}, {"igp", 9},
    {"udp", 17}, {"dccp", 33}, {"gre", 47}, {"esp", 50}, {"ah", 51}, {"ipv6-icmp", 58}, {"icmpv6", 58},
    {"qvmp", 99}, {"sctp", 132},
}};

}  // namespace

std::string Proto::MarshalText() const {
  for (const Name& n : preferredNames) {
    if (n.proto == v_) return std::string(n.name);
  }
  // Protocol 99 lands here and is written as "99", although parsing also takes "qvmp".
  return std::to_string(v_);
}

Error Proto::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    v_ = 0;
    return Error();
  }
  bool digits = true;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Stopping early keeps a long digit run from overflowing n. "256" leaves digits true but fails
    // the range test below, then matches no name and ends in the error.
    if (n > 255) break;
  }
  if (digits && n <= 255) {
    v_ = static_cast<uint8_t>(n);
    return Error();
  }
  // Lowered for the lookup only; the error quotes the text as given.
  const std::string lower = ascii::Lower(text);
  for (const Name& name : acceptedNames) {
    if (name.name == lower) {
      v_ = name.proto;
      return Error();
    }
  }
  return vizerror::Errorf("proto name %q not known; use protocol number 0-255", text);
}

Error Proto::UnmarshalJSON(std::string_view raw) {
  if (raw.empty()) {
    v_ = 0;
    return Error();
  }
  // null keeps the current value, whereas empty input resets it to 0.
  if (raw == "null") return Error();
  if (raw.front() == '"') {
    raw.remove_prefix(1);
    // The check matters for a lone quote, since shortening an empty view is undefined.
    if (!raw.empty()) raw.remove_suffix(1);
  }
  return UnmarshalText(raw);
}

std::string Proto::String() const {
  switch (v_) {
    case 0: return "Unknown";
    case 1: return "ICMPv4";
    case 2: return "IGMP";
    case 6: return "TCP";
    case 17: return "UDP";
    case 33: return "DCCP";
    case 47: return "GRE";
    case 58: return "ICMPv6";
    case 99: return "QVMP";
    case 132: return "SCTP";
    case 255: return "Frag";
  }
  // Not meant for reading back: 8 gives "IPProto-8", which UnmarshalText rejects.
  return "IPProto-" + std::to_string(v_);
}

}  // namespace halvern::ipproto
