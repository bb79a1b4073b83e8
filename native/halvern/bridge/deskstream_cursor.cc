/*
 * Names a pointer bitmap by a hash, encodes it as a Base64 PNG for the wire, and checks such a
 * shape when a viewer receives it. On the way out, BGRA pixels become RGBA, then PNG, then text;
 * on the way in, the text is decoded only as far as the PNG header and compared with the declared
 * geometry. libpng reports errors by a long jump back into the calling function, so objects with
 * destructors are created there before the jump point is set. Nothing is kept between calls.
 */
#include "halvern/bridge/deskstream_cursor.h"

#include <openssl/evp.h>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/wire/record.h"

namespace halvern::bridge {

// x, y and v carry no omit flag, so they are written even at zero; the other fields vanish from
// the text when they are zero.
constexpr auto kDeskCursorMetaFields = wire::Fields(
    HV_WIRE_FIELD_AS(deskCursorMeta, W, "w", wire::kOmitEmpty), HV_WIRE_FIELD_AS(deskCursorMeta, H, "h", wire::kOmitEmpty),
    HV_WIRE_FIELD_AS(deskCursorMeta, HotX, "hx", wire::kOmitEmpty),
    HV_WIRE_FIELD_AS(deskCursorMeta, HotY, "hy", wire::kOmitEmpty),
    HV_WIRE_FIELD_AS(deskCursorMeta, PointW, "pw", wire::kOmitEmpty),
    HV_WIRE_FIELD_AS(deskCursorMeta, PointH, "ph", wire::kOmitEmpty),
    HV_WIRE_FIELD_AS(deskCursorMeta, PointHotX, "phx", wire::kOmitEmpty),
    HV_WIRE_FIELD_AS(deskCursorMeta, PointHotY, "phy", wire::kOmitEmpty), HV_WIRE_FIELD_AS(deskCursorMeta, X, "x"),
    HV_WIRE_FIELD_AS(deskCursorMeta, Y, "y"), HV_WIRE_FIELD_AS(deskCursorMeta, Visible, "v"));
HV_WIRE_DEFINE(deskCursorMeta, kDeskCursorMetaFields)

constexpr auto kDeskCtlCursorFields = wire::Fields(
    HV_WIRE_FIELD(deskCtlCursor, t), HV_WIRE_FIELD(deskCtlCursor, id), HV_WIRE_FIELD(deskCtlCursor, w, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlCursor, h, wire::kOmitEmpty), HV_WIRE_FIELD(deskCtlCursor, hotX, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlCursor, hotY, wire::kOmitEmpty), HV_WIRE_FIELD(deskCtlCursor, data, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlCursor, pw, wire::kOmitEmpty), HV_WIRE_FIELD(deskCtlCursor, ph, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlCursor, phx, wire::kOmitEmpty), HV_WIRE_FIELD(deskCtlCursor, phy, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlCursor, x, wire::kOmitEmpty), HV_WIRE_FIELD(deskCtlCursor, y, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlCursor, self, wire::kOmitEmpty), HV_WIRE_FIELD(deskCtlCursor, visible));
// Only t, id and visible are written at their zero value. A pointer in column 0 therefore travels
// without x, and the reader keeps the field's default of 0.
HV_WIRE_DEFINE(deskCtlCursor, kDeskCtlCursorFields)

namespace {

// ---- PNG and Base64 ----

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

void pngError(png_structp png, png_const_charp msg) {
  // libpng does not allow an error handler to return. The text is copied into the caller's string
  // first, then the jump makes setjmp yield 1 and the caller cleans up.
  auto* err = static_cast<std::string*>(png_get_error_ptr(png));
  *err = msg;
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// rgba must hold w * h * 4 bytes and h must not be negative: the row pointers are computed from w
// and h, not from the buffer's size.
Result<std::vector<uint8_t>> encodePNG(const std::vector<uint8_t>& rgba, int64_t w, int64_t h) {
  std::string err;
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, pngError, pngWarning);
  if (!png) return Error::New("png: out of memory");
  png_infop info = png_create_info_struct(png);
  // Built before setjmp, since a jump out of libpng would otherwise skip the vector's destructor.
  std::vector<png_bytep> rows(static_cast<size_t>(h));
  // Entered directly when info is null, with err still empty, or a second time through pngError
  // with err filled in.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Error::New("png: " + (err.empty() ? std::string("out of memory") : err));
  }
  png_set_write_fn(png, &out, pngWrite, nullptr);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Rows lie w * 4 bytes apart: with w = 3, row 1 starts at byte 12.
  for (int64_t y = 0; y < h; ++y) rows[size_t(y)] = const_cast<png_bytep>(rgba.data() + y * w * 4);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct pngSource {
  std::span<const uint8_t> in;
  size_t at = 0;
};

void pngRead(png_structp png, png_bytep data, png_size_t n) {
  auto* src = static_cast<pngSource*>(png_get_io_ptr(png));
  // at never passes the end, so the subtraction cannot wrap. png_error does not return, which
  // keeps the copy below within the input.
  if (src->in.size() - src->at < n) png_error(png, "unexpected end of PNG data");
  std::memcpy(data, src->in.data() + src->at, n);
  src->at += n;
}

// The width and height of a PNG's header.
Result<std::pair<int64_t, int64_t>> pngSize(std::span<const uint8_t> bytes) {
  // The length is tested first because png_sig_cmp reads all 8 signature bytes.
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return Error::New("png: not a PNG file");
  std::string err;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, pngError, pngWarning);
  if (!png) return Error::New("png: out of memory");
  png_infop info = png_create_info_struct(png);
  pngSource src{bytes};
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Error::New("png: " + (err.empty() ? std::string("out of memory") : err));
  }
  png_set_read_fn(png, &src, pngRead);
  // Stops ahead of the image data, so the size is known without decompressing any pixels.
  png_read_info(png, info);
  const std::pair<int64_t, int64_t> size{png_get_image_width(png, info), png_get_image_height(png, info)};
  png_destroy_read_struct(&png, &info, nullptr);
  return size;
}

std::string base64(const std::vector<uint8_t>& b) {
  std::string out(4 * ((b.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a NUL that its result does not count; it lands on the string's own
  // terminator. Four input bytes give 4 * (6 / 3) = 8 characters.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(size_t(n));
  return out;
}

Result<std::vector<uint8_t>> unbase64(std::string_view s) {
  if (s.size() % 4 != 0) return Error::New("illegal base64 data: length not a multiple of 4");
  std::vector<uint8_t> out(s.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return Error::New("illegal base64 data");
  size_t pad = 0;
  // EVP_DecodeBlock counts padding as zero bytes. "QQ==" gives n = 3 and pad = 2, leaving the one
  // byte 'A'.
  for (size_t i = s.size(); i > 0 && s[i - 1] == '=' && pad < 2; --i) ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

}  // namespace

// The product wraps modulo 2^64 by design. Passing an earlier result as hash gives the same value
// as hashing both inputs joined together, and empty input returns hash unchanged.
uint64_t deskFNV1a64(std::span<const uint8_t> bytes, uint64_t hash) {
  for (uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

int64_t deskCursorID(std::span<const uint8_t> bgra, int64_t hot_x, int64_t hot_y) {
  uint8_t hot[8];
  for (int i = 0; i < 4; ++i) {
    // Shifting fixes the byte order whatever the machine: 1 becomes 01 00 00 00, and -1 becomes
    // four ff bytes.
    hot[i] = static_cast<uint8_t>(static_cast<uint32_t>(hot_x) >> (8 * i));
    hot[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(hot_y) >> (8 * i));
  }
  return static_cast<int64_t>(deskFNV1a64(hot, deskFNV1a64(bgra)) & 0x7fffffffffffffffULL);
}

Result<deskCursorShape> encodeDeskCursorPNG(const deskCursorState& st) {
  std::vector<uint8_t> rgba(st.pixels.size());
  for (size_t i = 0; i + 3 < st.pixels.size(); i += 4) {
    // Swaps blue and red for PNG's channel order; green and alpha keep their places, and colour is
    // not multiplied by alpha.
    rgba[i] = st.pixels[i + 2];
    rgba[i + 1] = st.pixels[i + 1];
    rgba[i + 2] = st.pixels[i];
    rgba[i + 3] = st.pixels[i + 3];
  }
  HV_ASSIGN_OR_RETURN(std::vector<uint8_t> png, encodePNG(rgba, st.w, st.h));
  return deskCursorShape{.id = st.id, .w = st.w, .h = st.h, .hotX = st.hotX, .hotY = st.hotY, .pw = st.pw,
                         .ph = st.ph, .phx = st.phx, .phy = st.phy, .base64PNG = base64(png)};
}

Result<deskViewerCursorShape> decodeDeskCursorShape(const deskCtlCursor& m) {
  if (m.w <= 0 || m.h <= 0) return Error::New("shape has no geometry");
  if (m.w > kDeskCursorMaxSide || m.h > kDeskCursorMaxSide) return Error::New("shape exceeds the dimension cap");
  if (m.hotX < 0 || m.hotY < 0 || m.hotX >= m.w || m.hotY >= m.h) {
    return Error::New("hotspot falls outside the bitmap");
  }
  // Checked before decoding, so the decoded buffer stays within 98,304 / 4 * 3 = 73,728 bytes.
  if (m.data.size() > kDeskCursorMaxData) return Error::New("payload exceeds the cap");
  HV_ASSIGN_OR_RETURN(std::vector<uint8_t> png, unbase64(m.data));
  HV_ASSIGN_OR_RETURN(auto size, pngSize(png));
  // The hotspot was checked against the declared size, so that check holds for the image only if
  // both sizes agree.
  if (size.first != m.w || size.second != m.h) {
    return Error::New("bitmap dimensions disagree with the declared size");
  }
  // The point size is taken as a pair: pw = 16 with ph = 0 falls back to the bitmap's width and
  // height. For the hotspot, 0 is a real position and also what an omitted field reads as, so only
  // a negative value falls back, again for both coordinates.
  const bool points = m.pw > 0 && m.ph > 0;
  const bool point_hot = m.phx >= 0 && m.phy >= 0;
  return deskViewerCursorShape{.w = m.w, .h = m.h, .hotX = m.hotX, .hotY = m.hotY, .pw = points ? m.pw : m.w,
                               .ph = points ? m.ph : m.h, .phx = point_hot ? m.phx : m.hotX,
                               .phy = point_hot ? m.phy : m.hotY, .base64PNG = m.data};
}

}  // namespace halvern::bridge
