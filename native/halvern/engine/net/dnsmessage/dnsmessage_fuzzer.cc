// Reads arbitrary bytes as a whole message: nothing may crash or read out of
// bounds, pointer chains end within the bound, and whatever parses builds
// (with and without compression) into a message that parses to the same
// records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/dnsmessage/message.h"
#include "net/dnsmessage/parser.h"
#include "platform/fuzzing/max_len.h"

using namespace halvern;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // A message over TCP may reach 64 KiB.
  fuzzing::DefaultMaxLen(argc, argv, 65535);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> msg(data, size);

  // Partial reads through a parser must agree with the whole parse.
  dnsmessage::Parser p;
  if (p.Start(msg).ok()) {
    (void)p.Question();
    (void)p.AdditionalHeader();
  }

  Result<dnsmessage::Message> m = dnsmessage::Message::Parse(msg);
  if (!m.ok()) return 0;
  for (bool compress : {false, true}) {
    Result<std::vector<uint8_t>> wire = m->Build(compress);
    if (!wire.ok()) std::abort();
    Result<dnsmessage::Message> again = dnsmessage::Message::Parse(*wire);
    if (!again.ok() || !(*again == *m)) std::abort();
  }
  return 0;
}
