/*
 * Feeds fuzzer input to the shared depacketizer harness as H.264 packets.
 */
#include <cstddef>
#include <cstdint>

#include "platform/rtp/depacketizer_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return halvern::rtp::FuzzDepacketizer(halvern::rtp::Codec::kH264, data, size);
}
