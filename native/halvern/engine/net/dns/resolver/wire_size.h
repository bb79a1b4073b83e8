// File: net/dns/resolver/wire_size.h
//
// Raw header and EDNS(0) reads and in-place edits on forwarded messages.
// Only the fixed header and a trailing OPT record are examined: answers
// pass through without a full parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "types/logger/logger.h"

namespace halvern::resolver {

inline constexpr size_t kHeaderBytes = 12;
// The largest UDP answer passed on and the EDNS payload size every
// forwarded query and UDP answer is clamped to.
inline constexpr size_t kMaxResponseBytes = 4095;
// What a client without an OPT record can take over UDP.
inline constexpr uint16_t kDefaultUDPSize = 512;

// The message ID; 0 below the header's size.
uint16_t getTxID(std::span<const uint8_t> msg);
// The low four bits of the flags; 0 below the header's size.
uint8_t getRCode(std::span<const uint8_t> msg);
bool hasTC(std::span<const uint8_t> msg);
void setTC(std::span<uint8_t> msg);

struct optRecord {
  uint16_t udpSize = 0;
  size_t offset = 0;  // where the record's 11 bytes begin
};

// The OPT record when it is exactly the message's last 11 bytes (root owner,
// version 0, no options) and ARCOUNT is not zero; none otherwise.
std::optional<optRecord> findOPTRecord(std::span<const uint8_t> msg);

// Lowers the OPT record's payload size to `maxSize` when it is larger.
void clampEDNSSize(std::span<uint8_t> msg, uint16_t maxSize);

// For a "udp" client: sets TC on an untruncated answer longer than the
// query's payload size (512 without OPT). Never shortens the answer.
void checkResponseSizeAndSetTC(std::span<uint8_t> response, std::span<const uint8_t> query,
                               std::string_view family, const logger::Logf& logf);

}  // namespace halvern::resolver
