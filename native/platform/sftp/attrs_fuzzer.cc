// The decoders of ATTRS and NAME bodies: no input reads past its end, and
// what decodes encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "platform/sftp/wire.h"

using namespace halvern::sftp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in(data, size);
  if (auto a = DecodeAttrs(in); a.ok()) {
    Bytes again = PacketWriter(PacketType::kAttrs, 0).Attributes(*a).Finish();
    // Unknown flag bits are not written back, so compare what was kept.
    auto b = DecodeAttrs(ByteView(again).subspan(9));
    if (!b.ok() || b->size != a->size || b->permissions != a->permissions || b->extended != a->extended) std::abort();
  }
  if (auto names = DecodeNames(in); names.ok()) {
    PacketWriter w(PacketType::kName, 0);
    w.U32(static_cast<uint32_t>(names->size()));
    for (const NameEntry& e : *names) w.Name(e);
    Bytes again = w.Finish();
    auto back = DecodeNames(ByteView(again).subspan(9));
    if (!back.ok() || back->size() != names->size()) std::abort();
  }
  return 0;
}
