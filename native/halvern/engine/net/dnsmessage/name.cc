/*
 * Converts names between wire form and dotted text. ReadName follows compression pointers
 * backwards through the message; AppendName writes labels and, given a table, replaces a suffix
 * already written with a pointer to it. Table offsets count from the start of the output vector,
 * so that must be where the message starts.
 */
#include "net/dnsmessage/name.h"

#include "base/sprintf.h"
#include "net/dnsmessage/message.h"

namespace halvern::dnsmessage {
namespace {

// The top two bits of a length byte: 11 marks a compression pointer; 01
// and 10 are reserved (RFC 6891 retired the extended label types).
constexpr uint8_t kPointerBits = 0xC0;

}  // namespace

// On success the offset moves past the name as it stands at the call site; on error it is left
// unchanged.
Result<std::string> ReadName(std::span<const uint8_t> msg, size_t* off) {
  std::string text;
  size_t pos = *off;
  size_t resume = 0;      // where the caller continues, once a pointer is taken
  size_t run_start = pos;  // a pointer must lead before this
  size_t wire_len = 0;
  int pointers = 0;
  for (;;) {
    if (pos >= msg.size()) return Error::New("insufficient data for name");
    const uint8_t c = msg[pos];
    if ((c & kPointerBits) == kPointerBits) {
      if (pos + 1 >= msg.size()) return Error::New("insufficient data for compression pointer");
      const size_t target = (size_t(c & ~kPointerBits) << 8) | msg[pos + 1];
      if (target >= run_start) return Error::New("compression pointer does not point backwards");
      if (++pointers > kMaxPointers) return Error::New("too many compression pointers");
      // Only the first pointer sets this: a name at 25 with its pointer at 27 resumes at 29,
      // wherever the chain leads.
      if (pointers == 1) resume = pos + 2;
      // Lowering the limit to each target makes every jump go strictly further back.
      pos = run_start = target;
      continue;
    }
    if (c & kPointerBits) return Error::New("reserved label type");
    // Counts the length byte too, and the final zero as one; pointer bytes add nothing.
    wire_len += 1 + c;
    if (wire_len > kMaxNameLen) return ErrNameTooLong();
    if (c == 0) {
      *off = pointers ? resume : pos + 1;
      if (text.empty()) text = ".";
      return text;
    }
    if (pos + 1 + c > msg.size()) return Error::New("insufficient data for label");
    const auto label = msg.subspan(pos + 1, c);
    for (uint8_t b : label) {
      if (b == '.') return Error::New("label contains a dot");
    }
    text.append(label.begin(), label.end());
    text.push_back('.');
    pos += 1 + c;
  }
}

Error AppendName(std::vector<uint8_t>* out, std::string_view name, NameTable* table) {
  if (name.empty() || name.back() != '.') return Errorf("name %q is not fully qualified", name);
  if (name == ".") {
    out->push_back(0);
    return Error();
  }
  // Each dot stands for one length byte, so only the final zero is extra: "a." takes 3 bytes.
  if (name.size() + 1 > kMaxNameLen) return ErrNameTooLong();
  // Check every label before writing any.
  for (size_t i = 0; i < name.size();) {
    const size_t dot = name.find('.', i);
    if (dot == i) return Errorf("name %q has an empty label", name);
    if (dot - i > kMaxLabelLen) return Errorf("label of name %q is longer than 63 bytes", name);
    i = dot + 1;
  }
  for (size_t i = 0; i < name.size();) {
    const std::string_view suffix = name.substr(i);
    if (table) {
      if (auto it = table->find(std::string(suffix)); it != table->end()) {
        // A pointer ends the name, so no zero byte follows.
        Append16(out, static_cast<uint16_t>(0xC000 | it->second));
        return Error();
      }
      // Pointers hold 14 bits.
      if (out->size() < 0x4000) table->emplace(suffix, static_cast<uint16_t>(out->size()));
    }
    const size_t dot = name.find('.', i);
    out->push_back(static_cast<uint8_t>(dot - i));
    out->insert(out->end(), name.begin() + i, name.begin() + dot);
    i = dot + 1;
  }
  out->push_back(0);
  return Error();
}

}  // namespace halvern::dnsmessage
