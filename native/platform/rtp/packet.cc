/*
 * Converts RTP packets between wire bytes and the Packet structure, and edits their header
 * extensions in between. Parse walks the buffer with one offset, from fixed header to CSRC list to
 * extension, then trims padding from the end; what remains is the payload. Marshal writes the same
 * order back and takes the size of its extension block from ElementBytes, as HeaderSize does, so
 * the reserved size and the word count agree. The extension profile decides throughout whether
 * elements or raw words are used.
 */
#include "platform/rtp/packet.h"

#include <algorithm>
#include <cstring>

#include "platform/rtp/byteorder.h"

namespace halvern::rtp {
namespace {

// The low four bits of a two-byte profile are left to the application, so sixteen profile values
// count as this form.
bool IsTwoByteProfile(uint16_t profile) { return (profile & 0xFFF0) == kProfileTwoByte; }

// Splits the extension words into elements; id 0 is padding and, in the
// one-byte form, id 15 ends the list.
bool ParseElements(uint16_t profile, ByteView words, std::vector<Extension>* out) {
  const bool two = IsTwoByteProfile(profile);
  size_t i = 0;
  while (i < words.size()) {
    const uint8_t b = words[i];
    // Padding is a single zero byte with no length after it, in both forms, and may stand between
    // elements.
    if (b == 0) {
      ++i;
      continue;
    }
    uint8_t id;
    size_t len;
    if (two) {
      if (i + 2 > words.size()) return false;  // an id without its length byte
      id = b;
      len = words[i + 1];
      i += 2;
    } else {
      id = b >> 4;
      if (id == 15) return true;
      // The one-byte form stores the length minus one: 0x21 is id 2 with 2 bytes of data.
      len = (b & 0x0F) + 1u;
      i += 1;
    }
    // i is at most words.size() here, so the subtraction cannot wrap.
    if (len > words.size() - i) return false;  // the element claims more than the extension holds
    out->push_back(Extension{id, Bytes(words.begin() + i, words.begin() + i + len)});
    i += len;
  }
  return true;
}

bool FitsOneByte(uint8_t id, size_t len) { return id >= 1 && id <= 14 && len >= 1 && len <= 16; }

size_t ElementBytes(const Header& h) {
  if (!h.extensions.empty() || h.extension_profile == kProfileOneByte || IsTwoByteProfile(h.extension_profile)) {
    const size_t per = IsTwoByteProfile(h.extension_profile) ? 2 : 1;
    size_t n = 0;
    for (const Extension& e : h.extensions) n += per + e.data.size();
    // Rounds up to whole 32-bit words: elements of 1 + 14 and 1 + 2 bytes make 18, which becomes
    // 20.
    return (n + 3) & ~size_t{3};
  }
  return h.raw_extension.size();
}

}  // namespace

std::string_view DropReasonText(DropReason r) {
  switch (r) {
    case DropReason::kNone: return "none";
    case DropReason::kShortHeader: return "short header";
    case DropReason::kBadVersion: return "bad version";
    case DropReason::kShortCSRC: return "short CSRC list";
    case DropReason::kShortExtension: return "short extension";
    case DropReason::kBadExtension: return "extension element overruns";
    case DropReason::kBadPadding: return "bad padding";
  }
  return "unknown";
}

DropReason Parse(ByteView in, Packet* out) {
  if (in.size() < kFixedHeaderSize) return DropReason::kShortHeader;
  const uint8_t* p = in.data();
  if ((p[0] >> 6) != 2) return DropReason::kBadVersion;
  const bool padding = p[0] & 0x20;
  Header h;
  h.extension = p[0] & 0x10;
  const size_t csrc_count = p[0] & 0x0F;
  h.marker = p[1] & 0x80;
  h.payload_type = p[1] & 0x7F;
  h.seq = RtpSeq{Be16(p + 2)};
  h.timestamp = RtpTimestamp{Be32(p + 4)};
  h.ssrc = Be32(p + 8);
  size_t off = kFixedHeaderSize;
  // Each check compares against in.size() - off, and off never passes the end, so the difference
  // cannot wrap.
  if (csrc_count * 4 > in.size() - off) return DropReason::kShortCSRC;
  for (size_t i = 0; i < csrc_count; ++i, off += 4) h.csrc.push_back(Be32(p + off));
  if (h.extension) {
    if (in.size() - off < 4) return DropReason::kShortExtension;
    h.extension_profile = Be16(p + off);
    const size_t words = size_t{Be16(p + off + 2)} * 4;
    off += 4;
    if (words > in.size() - off) return DropReason::kShortExtension;
    const ByteView body = in.subspan(off, words);
    if (h.extension_profile == kProfileOneByte || IsTwoByteProfile(h.extension_profile)) {
      if (!ParseElements(h.extension_profile, body, &h.extensions)) return DropReason::kBadExtension;
    } else {
      h.raw_extension.assign(body.begin(), body.end());
    }
    off += words;
  }
  size_t end = in.size();
  if (padding) {
    // The last byte counts the padding including itself, so 0 is invalid. A count equal to all
    // that follows the header is accepted and leaves an empty payload.
    const size_t pad = p[end - 1];
    if (pad == 0 || pad > end - off) return DropReason::kBadPadding;
    end -= pad;
  }
  out->header = std::move(h);
  out->payload.assign(in.begin() + off, in.begin() + end);
  return DropReason::kNone;
}

// The pointer refers into header.extensions; a later SetExtension may reallocate that vector and
// leave it dangling.
const Extension* Packet::FindExtension(uint8_t id) const {
  for (const Extension& e : header.extensions) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

Error Packet::SetExtension(uint8_t id, ByteView data) {
  if (id == 0) return Error::New("rtp: extension id 0 is reserved");
  if (data.size() > 255) return Error::New("rtp: extension element longer than 255 bytes");
  Header& h = header;
  // Starts in the compact form; the check at the end widens it if an element does not fit.
  if (!h.extension || h.extension_profile == 0) {
    h.extension = true;
    h.extension_profile = kProfileOneByte;
    h.raw_extension.clear();
  } else if (h.extension_profile != kProfileOneByte && !IsTwoByteProfile(h.extension_profile)) {
    return Error::New("rtp: packet carries a foreign extension profile");
  }
  auto it = std::find_if(h.extensions.begin(), h.extensions.end(), [id](const Extension& e) { return e.id == id; });
  if (it != h.extensions.end()) {
    it->data.assign(data.begin(), data.end());
  } else {
    h.extensions.push_back(Extension{id, Bytes(data.begin(), data.end())});
  }
  // One profile covers the whole packet, so a single element that does not fit moves all of them
  // to the two-byte form. Replacing it later with a short one does not switch back.
  if (h.extension_profile == kProfileOneByte) {
    const bool fits =
        std::all_of(h.extensions.begin(), h.extensions.end(), [](const Extension& e) { return FitsOneByte(e.id, e.data.size()); });
    if (!fits) h.extension_profile = kProfileTwoByte;
  }
  return Error();
}

size_t HeaderSize(const Header& h) {
  size_t n = kFixedHeaderSize + h.csrc.size() * 4;
  if (h.extension) n += 4 + ElementBytes(h);
  return n;
}

size_t Packet::MarshalSize() const { return HeaderSize(header) + payload.size(); }

Bytes Packet::Marshal() const {
  const Header& h = header;
  Bytes b;
  b.reserve(MarshalSize());
  // 0x80 is version 2 in the top two bits. The padding bit stays clear, since no RTP padding is
  // written.
  b.push_back(uint8_t(0x80 | (h.extension ? 0x10 : 0) | (h.csrc.size() & 0x0F)));
  b.push_back(uint8_t((h.marker ? 0x80 : 0) | (h.payload_type & 0x7F)));
  Put16(b, h.seq.value);
  Put32(b, h.timestamp.value);
  Put32(b, h.ssrc);
  for (size_t i = 0; i < std::min<size_t>(h.csrc.size(), 15); ++i) Put32(b, h.csrc[i]);
  if (h.extension) {
    const size_t body = ElementBytes(h);
    Put16(b, h.extension_profile);
    // The length field counts words after the four-byte extension header, so 20 bytes of elements
    // give 5.
    Put16(b, uint16_t(body / 4));
    if (h.extension_profile == kProfileOneByte || IsTwoByteProfile(h.extension_profile)) {
      const size_t start = b.size();
      const bool two = IsTwoByteProfile(h.extension_profile);
      for (const Extension& e : h.extensions) {
        if (two) {
          b.push_back(e.id);
          b.push_back(uint8_t(e.data.size()));
        } else {
          b.push_back(uint8_t(e.id << 4 | (e.data.size() - 1)));
        }
        b.insert(b.end(), e.data.begin(), e.data.end());
      }
      // Fills up to the size already announced in the length field; the zeros read back as
      // padding.
      b.resize(start + body, 0);
    } else {
      b.insert(b.end(), h.raw_extension.begin(), h.raw_extension.end());
    }
  }
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

}  // namespace halvern::rtp
