/*
 * Builds a DNS address query and decides whether a received message answers it. NewAddrQuery keeps
 * the ID and question beside the encoded bytes, MatchAnswer compares a parsed reply with those
 * two, and AddrsOf reads the addresses out of a reply that has matched.
 */
#include "net/dnsclient/addr_query.h"

#include <random>

#include "base/ascii.h"
#include "base/sprintf.h"

namespace halvern::dnsclient {
namespace {

// Unpredictable, so that an off-path sender cannot forge an answer by
// guessing it.
uint16_t RandomID() {
  // One source per thread needs no lock. The cast keeps 16 bits, the width of a DNS ID.
  thread_local std::random_device source;
  return static_cast<uint16_t>(source());
}

}  // namespace

const Error& ErrMismatchedAnswer() {
  static const Error e = Error::New("mismatched DNS answer");
  return e;
}

Result<AddrQuery> NewAddrQuery(const std::string& host, dnsmessage::Type type) {
  if (host.empty()) return Errorf("lookup %s: no such host", host);
  AddrQuery q;
  q.host = host;
  // The message needs a fully qualified name: "host.example" becomes "host.example.", and a name
  // that already ends in a dot is kept. q.host stays as given, for error texts.
  q.question = {host.ends_with('.') ? host : host + ".", type, dnsmessage::Class::INET};
  q.id = RandomID();
  dnsmessage::Message m;
  m.Header.ID = q.id;
  m.Header.RecursionDesired = true;
  m.Questions.push_back(q.question);
  Result<std::vector<uint8_t>> wire = m.Build(false);
  if (!wire.ok()) return Errorf("lookup %s: %w", host, wire.error());
  q.wire = std::move(*wire);
  return q;
}

Result<dnsmessage::Message> MatchAnswer(const AddrQuery& q, std::span<const uint8_t> msg) {
  Result<dnsmessage::Message> m = dnsmessage::Message::Parse(msg);
  if (!m.ok()) return Errorf("lookup %s: %w", q.host, m.error());
  // The size test comes first because Questions[0] does not exist in a message without questions.
  // Names are compared without regard to case, as DNS does.
  const bool same_question = m->Questions.size() == 1 && m->Questions[0].Type == q.question.Type &&
                             m->Questions[0].Class == q.question.Class &&
                             ascii::EqualFold(m->Questions[0].Name, q.question.Name);
  if (!m->Header.Response || m->Header.ID != q.id || !same_question) {
    return Errorf("lookup %s: %w", q.host, ErrMismatchedAnswer());
  }
  return m;
}

Result<std::vector<netip::Addr>> AddrsOf(const AddrQuery& q, const dnsmessage::Message& answer) {
  if (answer.Header.RCode == dnsmessage::RCode::NameError) return Errorf("lookup %s: no such host", q.host);
  if (answer.Header.RCode != dnsmessage::RCode::Success) {
    return Errorf("lookup %s: server answered with code %d", q.host, static_cast<int>(answer.Header.RCode));
  }
  std::vector<netip::Addr> out;
  for (const dnsmessage::Resource& rr : answer.Answers) {
    // Records are picked by the type of their body, so a CNAME ahead of the addresses is passed
    // over.
    if (q.question.Type == dnsmessage::Type::A) {
      if (const auto* a = std::get_if<dnsmessage::AResource>(&rr.Body)) out.push_back(netip::Addr::From4(a->A));
    } else if (const auto* a = std::get_if<dnsmessage::AAAAResource>(&rr.Body)) {
      out.push_back(netip::Addr::From16(a->AAAA));
    }
  }
  return out;
}

}  // namespace halvern::dnsclient
