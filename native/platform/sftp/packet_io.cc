/*
 * Reads a four-byte big-endian length, then that many bytes, checking the length before the body
 * buffer grows.
 */
#include "platform/sftp/packet_io.h"

#include <algorithm>
#include <array>

#include "base/sprintf.h"

namespace halvern::sftp {

std::string PacketTooLong::Message() const {
  return Sprintf("sftp: packet of %d bytes is over the limit of %d", length_, kMaxPacket);
}

Error ReadPacket(netio::Conn& c, uint32_t max_len, Bytes* body) {
  std::array<uint8_t, 4> len_field;
  HV_RETURN_IF_ERROR(netio::ReadFull(c, len_field));
  const uint32_t n = uint32_t{len_field[0]} << 24 | uint32_t{len_field[1]} << 16 | uint32_t{len_field[2]} << 8 |
                     uint32_t{len_field[3]};
  if (n == 0) return Error::New("sftp: empty packet");
  if (n > max_len) {
    // Five bytes hold the type and the request id. If they can't be read, the caller still gets
    // the length error, with an empty head.
    Bytes head(std::min<uint32_t>(n, 5));
    if (netio::ReadFull(c, head)) head.clear();
    return MakeError<PacketTooLong>(n, std::move(head));
  }
  body->resize(n);
  Error err = netio::ReadFull(c, *body);
  // The length promised a body, so an end here is not a clean one.
  if (err && Is(err, netio::ErrEOF())) return netio::ErrUnexpectedEOF();
  return err;
}

}  // namespace halvern::sftp
