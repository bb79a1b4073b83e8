// File: platform/rtp/annexb.h
//
// The Annex B byte stream of H.264 and H.265: NAL units behind start codes
// of three or four bytes.
#pragma once

#include <vector>

#include "platform/rtp/wire.h"

namespace halvern::rtp {

// The NAL units of a byte stream, start codes and trailing zero bytes
// removed; bytes before the first start code are not a NAL unit.
std::vector<ByteView> SplitAnnexB(ByteView stream);

// Appends a four-byte start code and the NAL unit.
void AppendAnnexB(Bytes& out, ByteView nal);

}  // namespace halvern::rtp
