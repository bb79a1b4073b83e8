// Feeds arbitrary bytes to every decoder of the connection protocol's
// messages and request payloads. A decoded message encodes back to bytes that
// decode to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/ssh/messages.h"

namespace {

using namespace halvern::ssh;

// Aborts instead of using assert, so a broken round trip still stops the fuzzer in a build with
// NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Decodes what a message encoded, after its message byte.
template <typename M>
M Again(const Bytes& encoded) {
  // Decode expects the bytes after the message byte, hence subspan(1). For a message with a
  // ByteView field the result points into `encoded`, so the caller has to keep that buffer alive
  // while it uses the result.
  auto m = M::Decode(ByteView(encoded).subspan(1));
  Check(m.ok());
  return *m;
}

}  // namespace

// The same input goes to each decoder in turn, as a body with no message byte in front.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in(data, size);
  if (auto m = GlobalRequestMsg::Decode(in); m.ok()) {
    // Named, not passed as a temporary, because back.payload is a view into it.
    const Bytes e = m->Encode();
    auto back = Again<GlobalRequestMsg>(e);
    Check(back.name == m->name && back.want_reply == m->want_reply && back.payload.size() == m->payload.size());
  }
  if (auto m = ChannelOpenMsg::Decode(in); m.ok()) {
    // A temporary will do here: the fields of ChannelOpenMsg are numbers and an owned string, so
    // nothing points into the encoded bytes afterwards.
    auto back = Again<ChannelOpenMsg>(m->Encode());
    Check(back.type == m->type && back.sender == m->sender && back.window == m->window);
  }
  if (auto m = ChannelOpenConfirmationMsg::Decode(in); m.ok()) {
    Check(Again<ChannelOpenConfirmationMsg>(m->Encode()).max_packet == m->max_packet);
  }
  if (auto m = ChannelOpenFailureMsg::Decode(in); m.ok()) {
    Check(Again<ChannelOpenFailureMsg>(m->Encode()).description == m->description);
  }
  if (auto m = ChannelRequestMsg::Decode(in); m.ok()) {
    const Bytes e = m->Encode();
    auto back = Again<ChannelRequestMsg>(e);
    Check(back.type == m->type && back.payload.size() == m->payload.size());
  }
  // Decode needs the message number as well as the body here, so Again does not fit and the byte
  // is dropped by hand.
  for (Msg msg : {kMsgChannelWindowAdjust, kMsgChannelEof, kMsgChannelClose, kMsgChannelSuccess}) {
    if (auto m = ChannelSignalMsg::Decode(msg, in); m.ok()) {
      const Bytes e = m->Encode();
      auto back = ChannelSignalMsg::Decode(msg, ByteView(e).subspan(1));
      Check(back.ok() && back->recipient == m->recipient && back->value == m->value);
    }
  }
  for (Msg msg : {kMsgChannelData, kMsgChannelExtendedData}) {
    if (auto m = ChannelDataMsg::Decode(msg, in); m.ok()) {
      const Bytes e = m->Encode();
      auto back = ChannelDataMsg::Decode(msg, ByteView(e).subspan(1));
      // The data is compared by length only; both views are still valid, one into `in` and one
      // into `e`.
      Check(back.ok() && back->data_type == m->data_type && back->data.size() == m->data.size());
    }
  }
  (void)RecipientChannel(in);
  // The parsed modes are compared, not the raw bytes: a mode list that stops early at an undefined
  // opcode need not encode back to its original bytes.
  if (auto p = PtyRequest::Decode(in); p.ok()) {
    auto back = PtyRequest::Decode(p->EncodePayload());
    Check(back.ok() && back->term == p->term && back->size == p->size && back->modes == p->modes);
  }
  if (auto w = DecodeWindowSize(in); w.ok()) Check(*DecodeWindowSize(EncodeWindowSize(*w)) == *w);
  if (auto e = DecodeEnv(in); e.ok()) Check(*DecodeEnv(EncodeEnv(e->first, e->second)) == *e);
  if (auto t = DecodeText(in); t.ok()) Check(*DecodeText(EncodeText(*t)) == *t);
  if (auto v = DecodeUint32(in); v.ok()) Check(*DecodeUint32(EncodeUint32(*v)) == *v);
  (void)DecodeExitSignal(in);
  return 0;
}
