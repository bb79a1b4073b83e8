// Reads arbitrary bytes as an upstream answer and as a client query: the
// size rule and the EDNS clamp never crash, never change a message's
// length, touch only the TC bit and the OPT payload size, and a clamped
// size never exceeds the maximum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/dns/resolver/wire_size.h"
#include "platform/fuzzing/max_len.h"

using namespace halvern;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzing::DefaultMaxLen(argc, argv, 8192);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t half = size / 2;
  std::vector<uint8_t> answer(data, data + half);
  const std::span<const uint8_t> query(data + half, size - half);

  std::vector<uint8_t> before = answer;
  resolver::checkResponseSizeAndSetTC(answer, query, "udp", {});
  if (answer.size() != before.size()) std::abort();
  for (size_t i = 0; i < answer.size(); i++) {
    if (answer[i] != before[i] && !(i == 2 && (answer[i] ^ before[i]) == 0x02)) std::abort();
  }

  before = answer;
  resolver::clampEDNSSize(answer, resolver::kMaxResponseBytes);
  if (answer.size() != before.size()) std::abort();
  if (std::optional<resolver::optRecord> opt = resolver::findOPTRecord(answer)) {
    if (opt->udpSize > resolver::kMaxResponseBytes) std::abort();
    for (size_t i = 0; i < answer.size(); i++) {
      if (answer[i] != before[i] && i != opt->offset + 3 && i != opt->offset + 4) std::abort();
    }
  } else if (answer != before) {
    std::abort();
  }
  return 0;
}
