// File: qka/blake2s.h
//
// BLAKE2s-256 (unkeyed, 32 bytes): the identity and signature hash of every
// network-lock record.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace halvern::qka {

std::array<uint8_t, 32> Blake2s256(std::span<const uint8_t> data);

}  // namespace halvern::qka
