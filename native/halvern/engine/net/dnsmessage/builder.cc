#include "net/dnsmessage/builder.h"

#include <limits>

#include "base/sprintf.h"

namespace halvern::dnsmessage {
namespace {

uint16_t HeaderBits(const dnsmessage::Header& h) {
  uint16_t bits = static_cast<uint16_t>((h.OpCode & 0xF) << 11) | (static_cast<uint16_t>(h.RCode) & 0xF);
  if (h.Response) bits |= 0x8000;
  if (h.Authoritative) bits |= 0x0400;
  if (h.Truncated) bits |= 0x0200;
  if (h.RecursionDesired) bits |= 0x0100;
  if (h.RecursionAvailable) bits |= 0x0080;
  if (h.AuthenticData) bits |= 0x0020;
  if (h.CheckingDisabled) bits |= 0x0010;
  return bits;
}

}  // namespace

Builder::Builder(const dnsmessage::Header& h, bool compress) : msg_(kHeaderLen), compress_(compress) {
  msg_.reserve(512);
  msg_[0] = static_cast<uint8_t>(h.ID >> 8);
  msg_[1] = static_cast<uint8_t>(h.ID);
  const uint16_t bits = HeaderBits(h);
  msg_[2] = static_cast<uint8_t>(bits >> 8);
  msg_[3] = static_cast<uint8_t>(bits);
}

Error Builder::Fail(Error err) {
  if (!err_) err_ = err;
  return err;
}

Error Builder::Start(Section s) {
  if (err_) return err_;
  if (s <= section_) return Fail(Error::New("sections must be started in order, each once"));
  section_ = s;
  return Error();
}

Error Builder::Count() {
  uint16_t& n = counts_[static_cast<int>(section_) - 1];
  if (n == std::numeric_limits<uint16_t>::max()) return Fail(Error::New("too many entries in section"));
  n++;
  return Error();
}

Error Builder::Question(const dnsmessage::Question& q) {
  if (err_) return err_;
  if (section_ != Section::kQuestions) return Fail(Error::New("question outside the question section"));
  HV_RETURN_IF_ERROR(Fail(AppendName(&msg_, q.Name, compress_ ? &names_ : nullptr)));
  Append16(&msg_, static_cast<uint16_t>(q.Type));
  Append16(&msg_, static_cast<uint16_t>(q.Class));
  return Count();
}

Error Builder::Resource(const ResourceHeader& h, const ResourceBody& body) {
  if (err_) return err_;
  if (section_ < Section::kAnswers || section_ == Section::kDone) {
    return Fail(Error::New("resource outside the resource sections"));
  }
  const size_t start = msg_.size();
  const size_t names = names_.size();
  Error err = AppendName(&msg_, h.Name, compress_ ? &names_ : nullptr);
  if (!err) {
    const Type type = std::holds_alternative<UnknownResource>(body) ? h.Type : BodyType(body);
    Append16(&msg_, static_cast<uint16_t>(type));
    Append16(&msg_, static_cast<uint16_t>(h.Class));
    Append32(&msg_, h.TTL);
    const size_t len_at = msg_.size();
    Append16(&msg_, 0);
    err = AppendBody(body);
    const size_t len = msg_.size() - len_at - 2;
    if (!err && len > std::numeric_limits<uint16_t>::max()) err = Error::New("resource body too long");
    if (!err) {
      msg_[len_at] = static_cast<uint8_t>(len >> 8);
      msg_[len_at + 1] = static_cast<uint8_t>(len);
    }
  }
  if (err) {
    msg_.resize(start);
    if (names_.size() != names) std::erase_if(names_, [&](const auto& e) { return e.second >= start; });
    return Fail(err);
  }
  return Count();
}

Error Builder::AppendBody(const ResourceBody& body) {
  NameTable* table = compress_ ? &names_ : nullptr;
  if (auto* r = std::get_if<AResource>(&body)) {
    msg_.insert(msg_.end(), r->A.begin(), r->A.end());
  } else if (auto* r = std::get_if<AAAAResource>(&body)) {
    msg_.insert(msg_.end(), r->AAAA.begin(), r->AAAA.end());
  } else if (auto* r = std::get_if<CNAMEResource>(&body)) {
    return AppendName(&msg_, r->CNAME, table);
  } else if (auto* r = std::get_if<NSResource>(&body)) {
    return AppendName(&msg_, r->NS, table);
  } else if (auto* r = std::get_if<PTRResource>(&body)) {
    return AppendName(&msg_, r->PTR, table);
  } else if (auto* r = std::get_if<TXTResource>(&body)) {
    for (const std::string& s : r->TXT) {
      if (s.size() > kMaxStringLen) return Errorf("TXT string of %d bytes is longer than 255", s.size());
      msg_.push_back(static_cast<uint8_t>(s.size()));
      msg_.insert(msg_.end(), s.begin(), s.end());
    }
  } else if (auto* r = std::get_if<SRVResource>(&body)) {
    Append16(&msg_, r->Priority);
    Append16(&msg_, r->Weight);
    Append16(&msg_, r->Port);
    return AppendName(&msg_, r->Target, nullptr);
  } else if (auto* r = std::get_if<SOAResource>(&body)) {
    HV_RETURN_IF_ERROR(AppendName(&msg_, r->NS, table));
    HV_RETURN_IF_ERROR(AppendName(&msg_, r->MBox, table));
    for (uint32_t v : {r->Serial, r->Refresh, r->Retry, r->Expire, r->MinTTL}) Append32(&msg_, v);
  } else if (auto* r = std::get_if<OPTResource>(&body)) {
    for (const Option& o : r->Options) {
      if (o.Data.size() > std::numeric_limits<uint16_t>::max()) return Error::New("EDNS option too long");
      Append16(&msg_, o.Code);
      Append16(&msg_, static_cast<uint16_t>(o.Data.size()));
      msg_.insert(msg_.end(), o.Data.begin(), o.Data.end());
    }
  } else {
    const auto& raw = std::get<UnknownResource>(body).Data;
    msg_.insert(msg_.end(), raw.begin(), raw.end());
  }
  return Error();
}

Result<std::vector<uint8_t>> Builder::Finish() {
  if (err_) return err_;
  if (section_ == Section::kDone) return Fail(Error::New("message already finished"));
  section_ = Section::kDone;
  for (int i = 0; i < 4; i++) {
    msg_[4 + 2 * i] = static_cast<uint8_t>(counts_[i] >> 8);
    msg_[5 + 2 * i] = static_cast<uint8_t>(counts_[i]);
  }
  return std::move(msg_);
}

}  // namespace halvern::dnsmessage
