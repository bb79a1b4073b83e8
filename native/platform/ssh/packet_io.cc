/*
 * Turns payloads into sealed packets and back, one object per direction. The writer pads, seals in
 * place and sends; the reader opens the length first, checks it, reads the rest, and verifies the
 * tag before it looks at the padding. Both use up one sequence number per packet, which must stay
 * in step with the peer's, and changing the cipher restarts the traffic counts but not that
 * number.
 */
#include "platform/ssh/packet_io.h"

#include <sodium.h>

#include "base/sprintf.h"
#include "platform/ssh/errors.h"

namespace halvern::ssh {
namespace {

constexpr size_t kMinPadding = 4;

Error BadPacket(std::string_view why) { return ProtocolError(kDisconnectProtocolError, std::string(why)); }

}  // namespace

Error PacketWriter::Write(ByteView payload) {
  HV_DCHECK(!payload.empty() && payload.size() <= kMaxPayload, "ssh: payload size out of range");
  const size_t block = cipher_->BlockSize();
  // What must come out a multiple of the block: all but the length when the
  // cipher keeps the length apart.
  const size_t aligned = (cipher_->LengthApart() ? 1 : 5) + payload.size();
  // With a block of 16 and the length included, 10 payload bytes give 15 and a padding of 1; that
  // is under the minimum, so it becomes 17 and the packet fills 32 bytes.
  size_t padding = block - aligned % block;
  if (padding < kMinPadding) padding += block;
  const size_t packet_length = 1 + payload.size() + padding;
  const size_t tag = cipher_->TagSize();
  buf_.resize(4 + packet_length + tag);
  StoreUint32(buf_.data(), static_cast<uint32_t>(packet_length));
  buf_[4] = static_cast<uint8_t>(padding);
  std::copy(payload.begin(), payload.end(), buf_.begin() + 5);
  randombytes_buf(buf_.data() + 5 + payload.size(), padding);
  const std::span<uint8_t> all(buf_);
  cipher_->Seal(seq_, all.first(4 + packet_length), all.subspan(4 + packet_length));
  // Advanced before the write, so a failed write does not leave the number to be used again under
  // the same key.
  ++seq_;
  HV_RETURN_IF_ERROR(conn_.Write(ByteView(buf_)).error());
  traffic_.bytes += buf_.size();
  ++traffic_.packets;
  return Error();
}

void PacketWriter::SetCipher(std::unique_ptr<PacketCipher> cipher) {
  cipher_ = std::move(cipher);
  traffic_ = {};
}

Result<Bytes> PacketReader::Read() {
  const size_t header_size = cipher_->HeaderSize();
  const size_t block = cipher_->BlockSize();
  Bytes packet(header_size);
  HV_RETURN_IF_ERROR(in_.ReadFull(packet));
  // Taken once, because the length and the body must be opened under the same number.
  const uint32_t seq = seq_++;
  const uint32_t length = cipher_->OpenLength(seq, packet);
  // Each check before the length is trusted to size a buffer.
  if (length < 1 + kMinPadding + 1) return BadPacket(Sprintf("packet length %d too small", length));
  if (length > kMaxPacket) return BadPacket(Sprintf("packet length %d too large", length));
  const size_t aligned = cipher_->LengthApart() ? length : 4 + size_t{length};
  if (aligned % block != 0) return BadPacket(Sprintf("packet length %d is not a multiple of %d", length, block));
  const size_t tag_size = cipher_->TagSize();
  packet.resize(4 + size_t{length} + tag_size);
  // The header is already in the buffer, so only what follows it is read.
  HV_RETURN_IF_ERROR(in_.ReadFull(std::span<uint8_t>(packet).subspan(header_size)));
  const std::span<uint8_t> all(packet);
  if (!cipher_->Open(seq, all.first(4 + length), all.subspan(4 + length))) {
    return ProtocolError(kDisconnectMacError, "packet authentication failed");
  }
  const size_t padding = packet[4];
  if (padding < kMinPadding) return BadPacket(Sprintf("padding of %d bytes too short", padding));
  // With a length of 12, a padding of 10 leaves one payload byte and 11 leaves none.
  if (padding + 1 >= length) return BadPacket(Sprintf("padding of %d bytes leaves no payload", padding));
  traffic_.bytes += packet.size();
  ++traffic_.packets;
  // Cuts the tag and padding off the end first, then the 5 bytes before the payload.
  packet.resize(4 + length - padding);
  packet.erase(packet.begin(), packet.begin() + 5);
  return packet;
}

void PacketReader::SetCipher(std::unique_ptr<PacketCipher> cipher) {
  cipher_ = std::move(cipher);
  traffic_ = {};
}

}  // namespace halvern::ssh
