#include "platform/ssh/wire.h"

#include <cstring>

namespace halvern::ssh {
namespace {

Error Short(std::string_view type) { return Error::New("ssh: short " + std::string(type)); }

}  // namespace

Writer& Writer::Byte(uint8_t v) {
  buf_.push_back(v);
  return *this;
}

Writer& Writer::Uint32(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<uint8_t>(v >> shift));
  return *this;
}

Writer& Writer::Uint64(uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) buf_.push_back(static_cast<uint8_t>(v >> shift));
  return *this;
}

Writer& Writer::String(ByteView v) {
  Uint32(static_cast<uint32_t>(v.size()));
  return Raw(v);
}

Writer& Writer::String(std::string_view v) {
  return String(ByteView(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
}

Writer& Writer::Mpint(ByteView magnitude) {
  size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
  magnitude = magnitude.subspan(skip);
  // A set top bit would read as negative: a zero byte keeps it positive.
  const bool pad = !magnitude.empty() && (magnitude[0] & 0x80) != 0;
  Uint32(static_cast<uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) buf_.push_back(0);
  return Raw(magnitude);
}

Writer& Writer::NameList(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& n : names) {
    if (!joined.empty()) joined += ',';
    joined += n;
  }
  return String(std::string_view(joined));
}

Writer& Writer::Raw(ByteView v) {
  buf_.insert(buf_.end(), v.begin(), v.end());
  return *this;
}

Result<uint8_t> Reader::Byte() {
  if (remaining() < 1) return Short("byte");
  return data_[pos_++];
}

Result<bool> Reader::Bool() {
  HV_ASSIGN_OR_RETURN(uint8_t b, Byte());
  return b != 0;
}

Result<uint32_t> Reader::Uint32() {
  if (remaining() < 4) return Short("uint32");
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | data_[pos_++];
  return v;
}

Result<uint64_t> Reader::Uint64() {
  if (remaining() < 8) return Short("uint64");
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | data_[pos_++];
  return v;
}

Result<ByteView> Reader::String() {
  HV_ASSIGN_OR_RETURN(uint32_t n, Uint32());
  if (n > remaining()) return Short("string");
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

Result<std::string> Reader::Text() {
  HV_ASSIGN_OR_RETURN(ByteView v, String());
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

Result<ByteView> Reader::Mpint() {
  HV_ASSIGN_OR_RETURN(ByteView v, String());
  if (!v.empty() && (v[0] & 0x80) != 0) return Error::New("ssh: negative mpint");
  return v;
}

Result<std::vector<std::string>> Reader::NameList() {
  HV_ASSIGN_OR_RETURN(std::string joined, Text());
  std::vector<std::string> names;
  if (joined.empty()) return names;
  size_t start = 0;
  while (true) {
    const size_t comma = joined.find(',', start);
    names.push_back(joined.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

ByteView Reader::Rest() {
  ByteView v = data_.subspan(pos_);
  pos_ = data_.size();
  return v;
}

}  // namespace halvern::ssh
