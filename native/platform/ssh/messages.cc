/*
 * Converts SSH connection-protocol messages and channel-request payloads to bytes and back. Each
 * message's Encode starts with the message number, while Decode takes the body that follows it, so
 * where one type covers several numbers the caller passes the number in. The payload helpers work
 * without a number; their bytes travel in the `payload` of a ChannelRequestMsg. Fields must be
 * read in the order they are written, and the first one that cannot be read ends the decode with
 * its error. Bytes after the last field read are ignored.
 */
#include "platform/ssh/messages.h"

namespace halvern::ssh {
namespace {

// Takes the caller's reader by reference, so PtyRequest::Decode can carry on with the modes right
// after these 16 bytes.
Result<WindowSize> ReadWindowSize(Reader& r) {
  WindowSize s;
  HV_ASSIGN_OR_RETURN(s.cols, r.Uint32());
  HV_ASSIGN_OR_RETURN(s.rows, r.Uint32());
  HV_ASSIGN_OR_RETURN(s.width_px, r.Uint32());
  HV_ASSIGN_OR_RETURN(s.height_px, r.Uint32());
  return s;
}

}  // namespace

Bytes GlobalRequestMsg::Encode() const {
  // The payload goes in raw, with no length in front: its layout depends on the request name and
  // it runs to the end of the message, which is why Decode takes the rest.
  return std::move(Writer(kMsgGlobalRequest).String(name).Bool(want_reply).Raw(payload)).bytes();
}

Result<GlobalRequestMsg> GlobalRequestMsg::Decode(ByteView body) {
  Reader r(body);
  GlobalRequestMsg m;
  HV_ASSIGN_OR_RETURN(m.name, r.Text());
  HV_ASSIGN_OR_RETURN(m.want_reply, r.Bool());
  m.payload = r.Rest();
  return m;
}

Bytes ChannelOpenMsg::Encode() const {
  // There is no recipient field, because the peer has not yet assigned its number for the channel;
  // `sender` is the number it will use to address us.
  return std::move(Writer(kMsgChannelOpen).String(type).Uint32(sender).Uint32(window).Uint32(max_packet)).bytes();
}

Result<ChannelOpenMsg> ChannelOpenMsg::Decode(ByteView body) {
  Reader r(body);
  ChannelOpenMsg m;
  HV_ASSIGN_OR_RETURN(m.type, r.Text());
  HV_ASSIGN_OR_RETURN(m.sender, r.Uint32());
  HV_ASSIGN_OR_RETURN(m.window, r.Uint32());
  HV_ASSIGN_OR_RETURN(m.max_packet, r.Uint32());
  return m;  // type-specific data may follow; "session" has none
}

Bytes ChannelOpenConfirmationMsg::Encode() const {
  // `recipient` repeats the number from the peer's open message and `sender` gives our own, so
  // each side then knows the other's.
  return std::move(
             Writer(kMsgChannelOpenConfirmation).Uint32(recipient).Uint32(sender).Uint32(window).Uint32(max_packet))
      .bytes();
}

Result<ChannelOpenConfirmationMsg> ChannelOpenConfirmationMsg::Decode(ByteView body) {
  Reader r(body);
  ChannelOpenConfirmationMsg m;
  HV_ASSIGN_OR_RETURN(m.recipient, r.Uint32());
  HV_ASSIGN_OR_RETURN(m.sender, r.Uint32());
  HV_ASSIGN_OR_RETURN(m.window, r.Uint32());
  HV_ASSIGN_OR_RETURN(m.max_packet, r.Uint32());
  return m;
}

Bytes ChannelOpenFailureMsg::Encode() const {
  // The final string is the language tag, which the message format requires although Decode does
  // not read it.
  return std::move(Writer(kMsgChannelOpenFailure).Uint32(recipient).Uint32(reason).String(description).String(""))
      .bytes();
}

Result<ChannelOpenFailureMsg> ChannelOpenFailureMsg::Decode(ByteView body) {
  Reader r(body);
  ChannelOpenFailureMsg m;
  HV_ASSIGN_OR_RETURN(m.recipient, r.Uint32());
  HV_ASSIGN_OR_RETURN(m.reason, r.Uint32());
  HV_ASSIGN_OR_RETURN(m.description, r.Text());
  return m;  // the language tag is of no use to us
}

// Covers the messages that hold just a channel number, plus the window adjustment with its byte
// count. Adjusting channel 3 by 1024 writes 00 00 00 03 00 00 04 00 after the message number; for
// other messages `value` is not sent.
Bytes ChannelSignalMsg::Encode() const {
  Writer w(msg);
  w.Uint32(recipient);
  if (msg == kMsgChannelWindowAdjust) w.Uint32(value);
  return std::move(w).bytes();
}

Result<ChannelSignalMsg> ChannelSignalMsg::Decode(Msg msg, ByteView body) {
  Reader r(body);
  ChannelSignalMsg m{.msg = msg};
  HV_ASSIGN_OR_RETURN(m.recipient, r.Uint32());
  if (msg == kMsgChannelWindowAdjust) {
    HV_ASSIGN_OR_RETURN(m.value, r.Uint32());
  }
  return m;
}

Bytes ChannelDataMsg::Encode() const {
  Writer w(extended ? kMsgChannelExtendedData : kMsgChannelData);
  w.Uint32(recipient);
  // The type code sits between the channel number and the data, and only in the extended form;
  // Decode has to branch the same way or it would take the code for the data's length.
  if (extended) w.Uint32(data_type);
  return std::move(w.String(data)).bytes();
}

Result<ChannelDataMsg> ChannelDataMsg::Decode(Msg msg, ByteView body) {
  Reader r(body);
  ChannelDataMsg m{.extended = msg == kMsgChannelExtendedData};
  HV_ASSIGN_OR_RETURN(m.recipient, r.Uint32());
  if (m.extended) {
    HV_ASSIGN_OR_RETURN(m.data_type, r.Uint32());
  }
  HV_ASSIGN_OR_RETURN(m.data, r.String());
  return m;
}

Bytes ChannelRequestMsg::Encode() const {
  return std::move(Writer(kMsgChannelRequest).Uint32(recipient).String(type).Bool(want_reply).Raw(payload)).bytes();
}

Result<ChannelRequestMsg> ChannelRequestMsg::Decode(ByteView body) {
  Reader r(body);
  ChannelRequestMsg m;
  HV_ASSIGN_OR_RETURN(m.recipient, r.Uint32());
  HV_ASSIGN_OR_RETURN(m.type, r.Text());
  HV_ASSIGN_OR_RETURN(m.want_reply, r.Bool());
  m.payload = r.Rest();
  return m;
}

// Reads just the leading channel number, so a message can be matched to its channel before it is
// fully decoded. It does not fit a channel open, whose body starts with the type string.
Result<uint32_t> RecipientChannel(ByteView body) { return Reader(body).Uint32(); }

Bytes PtyRequest::EncodePayload() const {
  // The modes are built separately because they travel as one length-prefixed string. Each takes
  // five bytes and the end marker one, so a single mode gives a string of length 6.
  Writer modes_w;
  for (const auto& [op, arg] : modes) modes_w.Byte(op).Uint32(arg);
  modes_w.Byte(kTtyOpEnd);
  Writer w;
  w.String(term).Uint32(size.cols).Uint32(size.rows).Uint32(size.width_px).Uint32(size.height_px);
  return std::move(w.String(modes_w.bytes())).bytes();
}

Result<PtyRequest> PtyRequest::Decode(ByteView payload) {
  Reader r(payload);
  PtyRequest p;
  HV_ASSIGN_OR_RETURN(p.term, r.Text());
  HV_ASSIGN_OR_RETURN(p.size, ReadWindowSize(r));
  HV_ASSIGN_OR_RETURN(ByteView encoded, r.String());
  // A reader of its own keeps the loop inside the modes string.
  Reader modes(encoded);
  // Opcodes 160 and above are undefined: their argument size is unknown, so
  // parsing stops there as RFC 4254 section 8 says.
  while (!modes.empty()) {
    // The list may also end without an end marker, when the string runs out between entries; an
    // opcode with a cut-off argument is an error. Repeated opcodes are all kept, in order.
    HV_ASSIGN_OR_RETURN(uint8_t op, modes.Byte());
    if (op == kTtyOpEnd || op >= 160) break;
    HV_ASSIGN_OR_RETURN(uint32_t arg, modes.Uint32());
    p.modes.emplace_back(op, arg);
  }
  return p;
}

Bytes EncodeWindowSize(const WindowSize& s) {
  return std::move(Writer().Uint32(s.cols).Uint32(s.rows).Uint32(s.width_px).Uint32(s.height_px)).bytes();
}

Result<WindowSize> DecodeWindowSize(ByteView payload) {
  Reader r(payload);
  return ReadWindowSize(r);
}

Bytes EncodeEnv(std::string_view name, std::string_view value) {
  return std::move(Writer().String(name).String(value)).bytes();
}

Result<std::pair<std::string, std::string>> DecodeEnv(ByteView payload) {
  Reader r(payload);
  HV_ASSIGN_OR_RETURN(std::string name, r.Text());
  HV_ASSIGN_OR_RETURN(std::string value, r.Text());
  return std::make_pair(std::move(name), std::move(value));
}

Bytes EncodeText(std::string_view text) { return std::move(Writer().String(text)).bytes(); }

Result<std::string> DecodeText(ByteView payload) { return Reader(payload).Text(); }

// Big-endian, as SSH integers are: 5 becomes 00 00 00 05.
Bytes EncodeUint32(uint32_t v) { return std::move(Writer().Uint32(v)).bytes(); }

Result<uint32_t> DecodeUint32(ByteView payload) { return Reader(payload).Uint32(); }

Result<ExitSignal> DecodeExitSignal(ByteView payload) {
  Reader r(payload);
  ExitSignal s;
  HV_ASSIGN_OR_RETURN(s.signal, r.Text());
  HV_ASSIGN_OR_RETURN(s.core_dumped, r.Bool());
  // The language tag that follows the message is left unread.
  HV_ASSIGN_OR_RETURN(s.message, r.Text());
  return s;
}

}  // namespace halvern::ssh
