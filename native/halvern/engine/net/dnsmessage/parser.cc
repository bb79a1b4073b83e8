#include "net/dnsmessage/parser.h"

#include <algorithm>

#include "base/sprintf.h"
#include "net/dnsmessage/name.h"

namespace halvern::dnsmessage {
namespace {

const Error& ErrNotStarted() {
  static const Error& e = *new Error(Error::New("parser not started"));
  return e;
}

dnsmessage::Header DecodeHeader(const uint8_t* p) {
  const uint16_t bits = Load16(p + 2);
  dnsmessage::Header h;
  h.ID = Load16(p);
  h.Response = bits & 0x8000;
  h.OpCode = static_cast<uint8_t>((bits >> 11) & 0xF);
  h.Authoritative = bits & 0x0400;
  h.Truncated = bits & 0x0200;
  h.RecursionDesired = bits & 0x0100;
  h.RecursionAvailable = bits & 0x0080;
  h.AuthenticData = bits & 0x0020;
  h.CheckingDisabled = bits & 0x0010;
  h.RCode = static_cast<RCode>(bits & 0xF);
  return h;
}

// Reads a body of `len` bytes at `off`; names in it may point anywhere
// before them in `msg`.
class BodyReader {
 public:
  BodyReader(std::span<const uint8_t> msg, size_t off, size_t len) : msg_(msg), off_(off), end_(off + len) {}

  Result<ResourceBody> Read(Type type) {
    ResourceBody body;
    Error err;
    switch (type) {
      case Type::A: err = Fixed(&body.emplace<AResource>().A); break;
      case Type::AAAA: err = Fixed(&body.emplace<AAAAResource>().AAAA); break;
      case Type::CNAME: err = Name(&body.emplace<CNAMEResource>().CNAME); break;
      case Type::NS: err = Name(&body.emplace<NSResource>().NS); break;
      case Type::PTR: err = Name(&body.emplace<PTRResource>().PTR); break;
      case Type::TXT: err = Txt(&body.emplace<TXTResource>()); break;
      case Type::SRV: err = Srv(&body.emplace<SRVResource>()); break;
      case Type::SOA: err = Soa(&body.emplace<SOAResource>()); break;
      case Type::OPT: err = Opt(&body.emplace<OPTResource>()); break;
      default: {
        auto& raw = body.emplace<UnknownResource>().Data;
        raw.assign(msg_.begin() + off_, msg_.begin() + end_);
        off_ = end_;
      }
    }
    if (err) return Errorf("%s body: %w", TypeText(type), err);
    if (off_ != end_) return Errorf("%s body: %d bytes left over", TypeText(type), end_ - off_);
    return body;
  }

 private:
  static std::string TypeText(Type t) { return Sprintf("type %d", static_cast<int>(t)); }

  Error Need(size_t n) const {
    return off_ + n > end_ ? Error::New("insufficient data") : Error();
  }
  Error U16(uint16_t* v) {
    HV_RETURN_IF_ERROR(Need(2));
    *v = Load16(&msg_[off_]);
    off_ += 2;
    return Error();
  }
  Error U32(uint32_t* v) {
    HV_RETURN_IF_ERROR(Need(4));
    *v = Load32(&msg_[off_]);
    off_ += 4;
    return Error();
  }
  template <size_t N>
  Error Fixed(std::array<uint8_t, N>* a) {
    if (end_ - off_ != N) return Errorf("length %d, want %d", end_ - off_, N);
    std::copy_n(msg_.begin() + off_, N, a->begin());
    off_ += N;
    return Error();
  }
  Error Name(std::string* out) {
    // A name may not run past its body, so it reads from the body's end back.
    size_t off = off_;
    HV_ASSIGN_OR_RETURN(*out, ReadName(msg_.first(end_), &off));
    off_ = off;
    return Error();
  }
  Error Txt(TXTResource* r) {
    while (off_ < end_) {
      const size_t n = msg_[off_];
      if (off_ + 1 + n > end_) return Error::New("insufficient data for character-string");
      r->TXT.emplace_back(msg_.begin() + off_ + 1, msg_.begin() + off_ + 1 + n);
      off_ += 1 + n;
    }
    return Error();
  }
  Error Srv(SRVResource* r) {
    HV_RETURN_IF_ERROR(U16(&r->Priority));
    HV_RETURN_IF_ERROR(U16(&r->Weight));
    HV_RETURN_IF_ERROR(U16(&r->Port));
    return Name(&r->Target);
  }
  Error Soa(SOAResource* r) {
    HV_RETURN_IF_ERROR(Name(&r->NS));
    HV_RETURN_IF_ERROR(Name(&r->MBox));
    for (uint32_t* v : {&r->Serial, &r->Refresh, &r->Retry, &r->Expire, &r->MinTTL}) HV_RETURN_IF_ERROR(U32(v));
    return Error();
  }
  Error Opt(OPTResource* r) {
    while (off_ < end_) {
      Option o;
      uint16_t len = 0;
      HV_RETURN_IF_ERROR(U16(&o.Code));
      HV_RETURN_IF_ERROR(U16(&len));
      HV_RETURN_IF_ERROR(Need(len));
      o.Data.assign(msg_.begin() + off_, msg_.begin() + off_ + len);
      off_ += len;
      r->Options.push_back(std::move(o));
    }
    return Error();
  }

  std::span<const uint8_t> msg_;
  size_t off_;
  size_t end_;
};

}  // namespace

Result<dnsmessage::Header> Parser::Start(std::span<const uint8_t> msg) {
  Reset();
  if (msg.size() < kHeaderLen) return Error::New("insufficient data for header");
  msg_ = msg;
  for (int i = 0; i < 4; i++) counts_[i] = Load16(&msg[4 + 2 * i]);
  off_ = kHeaderLen;
  section_ = Section::kQuestions;
  return DecodeHeader(msg.data());
}

void Parser::Reset() { *this = Parser(); }

Error Parser::Enter(Section s) {
  if (section_ == Section::kNone) return ErrNotStarted();
  if (s < section_) return Error::New("section already read");
  while (section_ < s) {
    if (section_ == Section::kQuestions) {
      HV_RETURN_IF_ERROR(SkipAllQuestions());
    } else {
      for (;;) {
        Error err = SkipResource();
        if (Is(err, ErrSectionDone())) break;
        if (err) return err;
      }
    }
    section_ = static_cast<Section>(static_cast<int>(section_) + 1);
    index_ = 0;
  }
  return Error();
}

Result<dnsmessage::Question> Parser::Question() {
  HV_RETURN_IF_ERROR(Enter(Section::kQuestions));
  if (index_ == counts_[0]) return ErrSectionDone();
  dnsmessage::Question q;
  size_t off = off_;
  HV_ASSIGN_OR_RETURN(q.Name, ReadName(msg_, &off));
  if (off + 4 > msg_.size()) return Error::New("insufficient data for question");
  q.Type = static_cast<Type>(Load16(&msg_[off]));
  q.Class = static_cast<Class>(Load16(&msg_[off + 2]));
  off_ = off + 4;
  index_++;
  return q;
}

Error Parser::SkipAllQuestions() {
  for (;;) {
    Result<dnsmessage::Question> q = Question();
    if (!q.ok()) return Is(q.error(), ErrSectionDone()) ? Error() : q.error();
  }
}

Result<ResourceHeader> Parser::NextHeader(Section s) {
  HV_RETURN_IF_ERROR(Enter(s));
  if (body_pending_) {
    off_ += pending_.Length;
    body_pending_ = false;
  }
  const int i = static_cast<int>(s) - 1;
  if (index_ == counts_[i]) return ErrSectionDone();
  ResourceHeader h;
  size_t off = off_;
  HV_ASSIGN_OR_RETURN(h.Name, ReadName(msg_, &off));
  if (off + 10 > msg_.size()) return Error::New("insufficient data for resource header");
  h.Type = static_cast<Type>(Load16(&msg_[off]));
  h.Class = static_cast<Class>(Load16(&msg_[off + 2]));
  h.TTL = Load32(&msg_[off + 4]);
  h.Length = Load16(&msg_[off + 8]);
  off += 10;
  if (off + h.Length > msg_.size()) return Error::New("insufficient data for resource body");
  off_ = off;
  index_++;
  body_pending_ = true;
  pending_ = h;
  return h;
}

Result<ResourceBody> Parser::Body() {
  if (!body_pending_) return Error::New("no resource header read");
  HV_ASSIGN_OR_RETURN(ResourceBody body, BodyReader(msg_, off_, pending_.Length).Read(pending_.Type));
  off_ += pending_.Length;
  body_pending_ = false;
  return body;
}

Error Parser::SkipResource() {
  Result<ResourceHeader> h = NextHeader(section_);
  return h.ok() ? Error() : h.error();
}

Result<Resource> Parser::NextResource(Section s) {
  Resource r;
  HV_ASSIGN_OR_RETURN(r.Header, NextHeader(s));
  HV_ASSIGN_OR_RETURN(r.Body, Body());
  return r;
}

}  // namespace halvern::dnsmessage
