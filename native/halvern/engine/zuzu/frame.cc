/*
 * Puts frames on a buffered stream and takes them off again, header first and then payload. A
 * successful read, or one that ends in ErrShortBuffer, leaves the reader at the next frame's
 * header.
 */
#include "zuzu/frame.h"

#include <algorithm>

#include "base/sprintf.h"

namespace halvern::zuzu {

const Error& ErrShortBuffer() {
  // Never destroyed, so the reference stays valid during program exit.
  static const Error& e = *new Error(Error::New("short buffer"));
  return e;
}

Error WriteFrameHeader(BufWriter& w, FrameType t, uint32_t len) {
  // A length of 1000 goes out as 00 00 03 e8.
  const std::array<uint8_t, kFrameHeaderLen> h = {static_cast<uint8_t>(t), static_cast<uint8_t>(len >> 24),
                                                  static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
                                                  static_cast<uint8_t>(len)};
  return w.Write(h);
}

Error WriteFrame(BufWriter& w, FrameType t, std::span<const uint8_t> payload) {
  // Checked before the header is written, so a refused frame leaves nothing in the stream.
  if (payload.size() > kMaxFrameWrite) return Error::New("unreasonably large frame write");
  HV_RETURN_IF_ERROR(WriteFrameHeader(w, t, static_cast<uint32_t>(payload.size())));
  HV_RETURN_IF_ERROR(w.Write(payload));
  return w.Flush();
}

Result<FrameHeader> ReadFrameHeader(BufReader& r) {
  HV_ASSIGN_OR_RETURN(std::span<const uint8_t> h, r.Peek(kFrameHeaderLen));
  FrameHeader fh{static_cast<FrameType>(h[0]),
                 uint32_t{h[1]} << 24 | uint32_t{h[2]} << 16 | uint32_t{h[3]} << 8 | uint32_t{h[4]}};
  Error err;
  // Peek has already buffered these bytes, so the error can be ignored.
  r.Discard(kFrameHeaderLen, &err);
  return fh;
}

ReadFrameResult ReadFrame(BufReader& r, uint32_t limit, std::span<uint8_t> buf) {
  Result<FrameHeader> h = ReadFrameHeader(r);
  if (!h.ok()) return {{}, h.error()};
  // The header is consumed but the payload is not, so the reader no longer stands at a frame
  // boundary.
  if (h->len > limit) {
    return {*h, Errorf("frame header size %d exceeds reader limit of %d", h->len, limit)};
  }
  const size_t n = std::min<size_t>(h->len, buf.size());
  if (Error err = r.ReadFull(buf.first(n))) return {*h, err};
  if (n == h->len) return {*h, Error()};
  Error err;
  r.Discard(h->len - n, &err);
  // A read failure while dropping the tail outranks ErrShortBuffer.
  return {*h, err ? err : ErrShortBuffer()};
}

bool ValidAppName(std::string_view name) {
  return name.size() <= kMaxAppNameLen &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

}  // namespace halvern::zuzu
