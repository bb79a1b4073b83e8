// File: platform/wireguard/wgtest/key_text.h
//
// Test support (tests and benchmarks only). Key texts for configuring peers
// through other tools: base64 as the `wg`
// tool reads keys, hex as the device's own configuration does.
#pragma once

#include <string>
#include <string_view>

#include "platform/wireguard/messages.h"

namespace halvern::wireguard {

std::string KeyBase64(const Key& k);
std::string KeyHex(const Key& k);
// Parses 64 hex digits; false on anything else.
bool KeyFromHex(std::string_view hex, Key* out);

}  // namespace halvern::wireguard
