/*
 * Writes ICMP echo requests and recognises their replies, working on bytes alone with no socket or
 * state.
 */
#include "net/ping/echo.h"

#include <algorithm>

#include "base/sprintf.h"
#include "net/inetsum/inetsum.h"

namespace halvern::ping {
namespace {

constexpr size_t kEchoHeaderLen = 8;

uint8_t RequestType(Family f) { return f == Family::kIPv4 ? 8 : 128; }
uint8_t ReplyType(Family f) { return f == Family::kIPv4 ? 0 : 129; }

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

std::vector<uint8_t> BuildEchoRequest(Family family, uint16_t id, uint16_t seq, std::span<const uint8_t> data) {
  // The vector starts zeroed, which leaves the code at 0 and the checksum field at 0, as the sum
  // below requires.
  std::vector<uint8_t> m(kEchoHeaderLen + data.size());
  m[0] = RequestType(family);
  m[4] = static_cast<uint8_t>(id >> 8);
  m[5] = static_cast<uint8_t>(id);
  m[6] = static_cast<uint8_t>(seq >> 8);
  m[7] = static_cast<uint8_t>(seq);
  std::copy(data.begin(), data.end(), m.begin() + kEchoHeaderLen);
  if (family == Family::kIPv4) {
    const uint16_t sum = inetsum::Checksum().Add(m).Finish();
    m[2] = static_cast<uint8_t>(sum >> 8);
    m[3] = static_cast<uint8_t>(sum);
  }
  return m;
}

Result<EchoReply> MatchEchoReply(Family family, std::span<const uint8_t> msg, std::optional<uint16_t> want_id) {
  // Four bytes are enough to judge the type, so a short message of another type is reported by its
  // type. Only a reply is then held to the full eight-byte echo header.
  if (msg.size() < 4) return Errorf("handleResponse: invalid packet: %v", "message too short");
  if (msg[0] != ReplyType(family)) return Errorf("handleResponse: wanted m.Type=%d; got %d", ReplyType(family), msg[0]);
  if (msg.size() < kEchoHeaderLen) return Errorf("handleResponse: invalid packet: %v", "message too short");
  // data is a view into msg and may be empty; it lasts only as long as the caller's buffer.
  EchoReply r{Be16(msg.data() + 4), Be16(msg.data() + 6), msg.subspan(kEchoHeaderLen)};
  if (want_id && r.id != *want_id) return Errorf("handleResponse: wanted ID=%d; got %d", *want_id, r.id);
  return r;
}

}  // namespace halvern::ping
