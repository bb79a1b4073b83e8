/*
 * Reads and edits fixed byte offsets of a DNS message in place, so no message ever changes length.
 * The readers return 0, false or none for input too short, and both size rules rest on
 * `findOPTRecord`: one lowers the size it finds, the other takes it as the client's limit.
 */
#include "net/dns/resolver/wire_size.h"

namespace halvern::resolver {
namespace {

constexpr size_t kOPTBytes = 11;
constexpr uint16_t kTypeOPT = 41;
constexpr uint8_t kFlagTC = 0x02;  // in byte 2

// Big-endian read with no bounds check: the caller must ensure `at + 1` is inside `b`. Bytes 0x04
// 0xd0 give 1232.
uint16_t be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

}  // namespace

uint16_t getTxID(std::span<const uint8_t> msg) { return msg.size() < kHeaderBytes ? 0 : be16(msg, 0); }

uint8_t getRCode(std::span<const uint8_t> msg) { return msg.size() < kHeaderBytes ? 0 : msg[3] & 0x0f; }

bool hasTC(std::span<const uint8_t> msg) { return msg.size() >= kHeaderBytes && (msg[2] & kFlagTC) != 0; }

void setTC(std::span<uint8_t> msg) {
  if (msg.size() >= kHeaderBytes) msg[2] |= kFlagTC;
}

std::optional<optRecord> findOPTRecord(std::span<const uint8_t> msg) {
  // At least 12 + 11 = 23 bytes, so the subtraction below cannot wrap and the record cannot
  // overlap the header.
  if (msg.size() < kHeaderBytes + kOPTBytes || be16(msg, 10) == 0) return std::nullopt;
  const size_t at = msg.size() - kOPTBytes;
  auto rec = msg.subspan(at);
  // Offsets in the record: 0 root name, 1 type, 3 payload size, 6 version, 9 data length.
  if (rec[0] != 0 || be16(rec, 1) != kTypeOPT || rec[6] != 0 || be16(rec, 9) != 0) return std::nullopt;
  return optRecord{be16(rec, 3), at};
}

void clampEDNSSize(std::span<uint8_t> msg, uint16_t maxSize) {
  std::optional<optRecord> opt = findOPTRecord(msg);
  if (!opt || opt->udpSize <= maxSize) return;
  msg[opt->offset + 3] = static_cast<uint8_t>(maxSize >> 8);
  msg[opt->offset + 4] = static_cast<uint8_t>(maxSize);
}

void checkResponseSizeAndSetTC(std::span<uint8_t> response, std::span<const uint8_t> query,
                               std::string_view family, const logger::Logf& logf) {
  if (family != "udp" || response.size() < kHeaderBytes || hasTC(response)) return;
  uint16_t limit = kDefaultUDPSize;
  if (std::optional<optRecord> opt = findOPTRecord(query)) limit = opt->udpSize;
  if (response.size() > limit) {
    logf("response of %d bytes over the client's %d: truncated", response.size(), limit);
    setTC(response);
  }
}

}  // namespace halvern::resolver
