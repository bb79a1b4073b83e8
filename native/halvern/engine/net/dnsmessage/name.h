// File: net/dnsmessage/name.h
//
// Names and big-endian fields on the wire, shared by the parser and the
// builder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace halvern::dnsmessage {

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>((uint16_t(p[0]) << 8) | p[1]); }
inline uint32_t Load32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void Append16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}
inline void Append32(std::vector<uint8_t>* out, uint32_t v) {
  Append16(out, static_cast<uint16_t>(v >> 16));
  Append16(out, static_cast<uint16_t>(v));
}

// Reads the name at *off in `msg`, following compression pointers, and
// moves *off past the name's bytes at that place.
Result<std::string> ReadName(std::span<const uint8_t> msg, size_t* off);

// Offsets of names already written, by their text: exact matches only, so a
// compressed name keeps its letter case.
using NameTable = std::unordered_map<std::string, uint16_t>;

// Appends the wire form of `name` (dotted text with the trailing dot). With
// a table, the longest suffix already written becomes a pointer and the new
// suffixes are recorded. On error nothing is appended.
Error AppendName(std::vector<uint8_t>* out, std::string_view name, NameTable* table);

}  // namespace halvern::dnsmessage
