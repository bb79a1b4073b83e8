/*
 * Turns a filled-in response into DNS wire bytes. marshalResponse settles the header, writes the
 * question, and then picks by question type which record helper fills the answer section. The
 * helpers share the builder handed to them and append to whichever section was started last, so
 * the order of the Start calls decides where a record lands. A non-empty SOA zone adds one
 * authority record, whatever the response code.
 */
#include "net/dns/resolver/marshal.h"

#include "base/time.h"

namespace halvern::resolver {
namespace {

dnsmessage::ResourceHeader Answer(const std::string& name, dnsmessage::Type type) {
  return {.Name = name, .Type = type, .Class = dnsmessage::Class::INET, .TTL = kAnswerTTL};
}

}  // namespace

Error marshalIP(const netip::Addr& ip, dnsmessage::Builder* b, const std::string& name) {
  if (ip.Is4()) return marshalARecord(ip, b, name);
  if (ip.Is6()) return marshalAAAARecord(ip, b, name);
  return Error();
}

Error marshalARecord(const netip::Addr& ip, dnsmessage::Builder* b, const std::string& name) {
  return b->Resource(Answer(name, dnsmessage::Type::A), dnsmessage::AResource{ip.As4()});
}

Error marshalAAAARecord(const netip::Addr& ip, dnsmessage::Builder* b, const std::string& name) {
  return b->Resource(Answer(name, dnsmessage::Type::AAAA), dnsmessage::AAAAResource{ip.As16()});
}

Error marshalPTRRecord(const std::string& target, dnsmessage::Builder* b, const std::string& name) {
  return b->Resource(Answer(name, dnsmessage::Type::PTR), dnsmessage::PTRResource{target});
}

Error marshalTXT(const std::vector<std::string>& txts, dnsmessage::Builder* b, const std::string& name) {
  for (const std::string& t : txts) {
    // An empty list adds no record and still succeeds; after the first failure the remaining texts
    // are not tried.
    HV_RETURN_IF_ERROR(b->Resource(Answer(name, dnsmessage::Type::TXT), dnsmessage::TXTResource{{t}}));
  }
  return Error();
}

Error marshalCNAME(const std::string& target, dnsmessage::Builder* b, const std::string& name) {
  if (target.empty()) return Error();
  return b->Resource(Answer(name, dnsmessage::Type::CNAME), dnsmessage::CNAMEResource{target});
}

Error marshalNS(const std::vector<std::string>& hosts, dnsmessage::Builder* b, const std::string& name) {
  for (const std::string& h : hosts) {
    HV_RETURN_IF_ERROR(b->Resource(Answer(name, dnsmessage::Type::NS), dnsmessage::NSResource{h}));
  }
  return Error();
}

Error marshalSRV(const std::vector<SRV>& srvs, dnsmessage::Builder* b, const std::string& name) {
  for (const SRV& s : srvs) {
    HV_RETURN_IF_ERROR(b->Resource(Answer(name, dnsmessage::Type::SRV),
                                   dnsmessage::SRVResource{s.Priority, s.Weight, s.Port, s.Target}));
  }
  return Error();
}

Error marshalSOA(const std::string& zone, dnsmessage::Builder* b) {
  dnsmessage::ResourceHeader h = Answer(zone, dnsmessage::Type::SOA);
  // Answer fills in the shorter kAnswerTTL, so it has to be overwritten before the header is used.
  h.TTL = kSOATTL;
  // The serial is the clock in whole seconds cut to 32 bits, so two answers made within one second
  // carry the same one.
  dnsmessage::SOAResource soa{.NS = zone,
                              .MBox = zone,
                              .Serial = static_cast<uint32_t>(Time::Now().Unix()),
                              .Refresh = 10,
                              .Retry = 10,
                              .Expire = 10,
                              .MinTTL = 10};
  return b->Resource(h, soa);
}

Result<std::vector<uint8_t>> marshalResponse(const response& resp) {
  dnsmessage::Header h = resp.Header;
  h.Response = true;
  h.Authoritative = true;
  // A query that did not ask for recursion keeps the RecursionAvailable bit it came with.
  if (h.RecursionDesired) h.RecursionAvailable = true;
  const bool success = h.RCode == dnsmessage::RCode::Success;
  const std::string& name = resp.Question.Name;

  // Compression pays only when the owner name repeats.
  dnsmessage::Builder b(h, /*compress=*/resp.IPs.size() > 1);
  b.StartQuestions();
  // The question is left out only for type 0 combined with a failure code. A refused A query, for
  // example, still echoes its question.
  if (resp.Question.Type != dnsmessage::Type(0) || success) b.Question(resp.Question);
  if (success) {
    b.StartAnswers();
    switch (resp.Question.Type) {
      case dnsmessage::Type::A:
      case dnsmessage::Type::AAAA:
      case dnsmessage::Type::ALL:
        marshalIP(resp.IP, &b, name);
        for (const netip::Addr& ip : resp.IPs) marshalIP(ip, &b, name);
        break;
      case dnsmessage::Type::NS: marshalNS(resp.NSs, &b, name); break;
      case dnsmessage::Type::CNAME: marshalCNAME(resp.CNAME, &b, name); break;
      case dnsmessage::Type::PTR: marshalPTRRecord(resp.Name, &b, name); break;
      case dnsmessage::Type::TXT: marshalTXT(resp.TXT, &b, name); break;
      case dnsmessage::Type::SRV: marshalSRV(resp.SRVs, &b, name); break;
      // Other types, such as MX, get a success code with an empty answer section.
      default: break;
    }
  }
  if (!resp.SOAZone.empty()) {
    b.StartAuthorities();
    marshalSOA(resp.SOAZone, &b);
  }
  // The builder keeps its first error and returns it here instead of a message.
  return b.Finish();
}

}  // namespace halvern::resolver
