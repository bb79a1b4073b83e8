/*
 * Pins down how the decoders treat incomplete input: a terminal mode list may end early at an
 * opcode boundary, while a field cut short is an error. Payloads are built with Writer or a
 * message's own Encode, then decoded whole or truncated.
 */
#include "platform/ssh/messages.h"

#include <gtest/gtest.h>

namespace halvern::ssh {
namespace {

Bytes PtyPayload(const Bytes& modes) {
  return std::move(Writer().String("vt100").Uint32(80).Uint32(24).Uint32(0).Uint32(0).String(modes)).bytes();
}

TEST(SshMessagesTest, TerminalModes) {
  struct Case {
    const char* name;
    Bytes modes;
    bool ok;
    std::vector<TerminalMode> want;
  };
  // A missing end opcode is accepted, but an opcode with only two of its four argument bytes is
  // not.
  const Case cases[] = {
      {"empty", {}, true, {}},
      {"end only", {kTtyOpEnd}, true, {}},
      {"two modes", std::move(Writer().Byte(kTtyEcho).Uint32(1).Byte(kTtyOpIspeed).Uint32(14400).Byte(0)).bytes(),
       true, {{kTtyEcho, 1}, {kTtyOpIspeed, 14400}}},
      // An undefined opcode's argument has no known size: parsing stops.
      {"undefined opcode", std::move(Writer().Byte(kTtyEcho).Uint32(0).Byte(160).Byte(7)).bytes(), true,
       {{kTtyEcho, 0}}},
      {"no terminator", std::move(Writer().Byte(kTtyEchoCtl).Uint32(0)).bytes(), true, {{kTtyEchoCtl, 0}}},
      {"short argument", {kTtyEcho, 0, 0}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PtyRequest> p = PtyRequest::Decode(PtyPayload(c.modes));
    ASSERT_EQ(p.ok(), c.ok);
    // A failed Result holds no value, so the modes are read only on success.
    if (c.ok) {
      EXPECT_EQ(p->modes, c.want);
    }
  }
}

TEST(SshMessagesTest, TruncatedFieldsAreErrors) {
  const Bytes open = ChannelOpenMsg{.type = "session", .sender = 1, .window = 2, .max_packet = 3}.Encode();
  // The message is 24 bytes (1 + 4 + 7 + 12), so the bodies tried run from 0 to 22 bytes, each
  // short of the full 23.
  for (size_t n = 1; n < open.size(); ++n) {
    EXPECT_FALSE(ChannelOpenMsg::Decode(ByteView(open).subspan(1, n - 1)).ok()) << n;
  }
  const Bytes data = ChannelDataMsg{.recipient = 4, .extended = true, .data_type = 1, .data = open}.Encode();
  auto m = ChannelDataMsg::Decode(kMsgChannelExtendedData, ByteView(data).subspan(1));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->recipient, 4u);
  EXPECT_EQ(Bytes(m->data.begin(), m->data.end()), open);
  // One byte short: the data's length prefix now promises more than is left.
  EXPECT_FALSE(ChannelDataMsg::Decode(kMsgChannelExtendedData, ByteView(data).subspan(1, data.size() - 2)).ok());
}

}  // namespace
}  // namespace halvern::ssh
