/*
 * Parses a whole message into section vectors and writes one back, leaving the wire work to Parser
 * and Builder. Parse drains the sections in wire order through one parser, taking ErrSectionDone
 * as the normal end of each and any other error as failure of the whole parse. Build hands the
 * same sections to one builder in that order.
 */
#include "net/dnsmessage/message.h"

#include <iterator>

#include "net/dnsmessage/builder.h"
#include "net/dnsmessage/parser.h"

namespace halvern::dnsmessage {
namespace {

// Appends resources until the section ends.
template <typename Next>
Error ReadSection(Next next, std::vector<Resource>* out) {
  for (;;) {
    Result<Resource> r = next();
    // An empty section ends here on the first call, leaving the vector empty and returning no
    // error.
    if (!r.ok()) return Is(r.error(), ErrSectionDone()) ? Error() : r.error();
    out->push_back(std::move(*r));
  }
}

}  // namespace

const Error& ErrSectionDone() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("end of section"));
  return e;
}

const Error& ErrNameTooLong() {
  static const Error& e = *new Error(Error::New("name too long"));
  return e;
}

Type BodyType(const ResourceBody& body) {
  // Indexed by variant position, so the order must match ResourceBody; the assert checks only the
  // count. Type(0) stands for UnknownResource.
  static constexpr Type kTypes[] = {Type::A,   Type::AAAA, Type::CNAME, Type::NS,  Type::PTR,
                                    Type::TXT, Type::SRV,  Type::SOA,   Type::OPT, Type(0)};
  static_assert(std::size(kTypes) == std::variant_size_v<ResourceBody>);
  return kTypes[body.index()];
}

Result<Message> Message::Parse(std::span<const uint8_t> msg) {
  Parser p;
  Message m;
  HV_ASSIGN_OR_RETURN(m.Header, p.Start(msg));
  for (;;) {
    Result<dnsmessage::Question> q = p.Question();
    if (!q.ok()) {
      if (!Is(q.error(), ErrSectionDone())) return q.error();
      break;
    }
    m.Questions.push_back(std::move(*q));
  }
  HV_RETURN_IF_ERROR(ReadSection([&] { return p.Answer(); }, &m.Answers));
  HV_RETURN_IF_ERROR(ReadSection([&] { return p.Authority(); }, &m.Authorities));
  HV_RETURN_IF_ERROR(ReadSection([&] { return p.Additional(); }, &m.Additionals));
  return m;
}

Result<std::vector<uint8_t>> Message::Build(bool compress) const {
  Builder b(Header, compress);
  b.StartQuestions();
  for (const auto& q : Questions) b.Question(q);
  b.StartAnswers();
  for (const auto& r : Answers) b.Resource(r.Header, r.Body);
  b.StartAuthorities();
  for (const auto& r : Authorities) b.Resource(r.Header, r.Body);
  b.StartAdditionals();
  for (const auto& r : Additionals) b.Resource(r.Header, r.Body);
  // The first error sticks and comes back here.
  return b.Finish();
}

}  // namespace halvern::dnsmessage
