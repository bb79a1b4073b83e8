// The authority's JSON documents and headers.
#include <nlohmann/json.hpp>

#include <charconv>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "net/acme/acme.h"
#include "net/httpapi/httpdate.h"

namespace halvern::acme {
namespace {

using Json = nlohmann::json;

// Documents larger than this are not the authority's.
constexpr size_t kMaxDocument = 1 << 20;

// The size is checked before parsing, so an oversized text costs no parsing work. Parsing runs
// with exceptions off, so bad syntax comes back as a discarded value and ends in the same error as
// a non-object. The what argument only names the document in the message.
Result<Json> ParseObject(std::string_view text, std::string_view what) {
  if (text.size() > kMaxDocument) return Errorf("acme: %s too large", what);
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Errorf("acme: malformed %s", what);
  return j;
}

// A missing member and one of another type both come back as an empty string. The parsers below
// rely on this: they test required fields with empty() and need no separate type check.
std::string Str(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Only a JSON true counts; the string "true" or the number 1 gives false.
bool Bool(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// An absent or unparsable time becomes the default Time, so a bad "expires" does not reject the
// whole document.
Time TimeOf(const Json& j, const char* key) {
  const std::string s = Str(j, key);
  if (s.empty()) return Time();
  Result<Time> t = Time::ParseRFC3339(s);
  return t.ok() ? *t : Time();
}

// Entries that are not strings are dropped and the rest keep their order: ["a", 5, "b"] gives "a"
// and "b".
std::vector<std::string> Strings(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const Json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

Identifier IdentifierOf(const Json& j) {
  Identifier id;
  id.type = Str(j, "type");
  id.value = Str(j, "value");
  return id;
}

// The text of an embedded problem document.
std::string ProblemText(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return {};
  // Status 0 tells ParseProblem to take the status from the document itself.
  // {"type":"t","status":403,"detail":"d"} becomes "acme: 403 t: d".
  return ParseProblem(it->dump(), 0, {})->Message();
}

Challenge ChallengeOf(const Json& j) {
  Challenge c;
  c.type = Str(j, "type");
  c.uri = Str(j, "url");
  c.token = Str(j, "token");
  c.status = Str(j, "status");
  c.error = ProblemText(j, "error");
  return c;
}

}  // namespace

const Error& ErrNoAccount() {
  // The Error is created once and never destroyed, so the returned reference stays valid for the
  // life of the process.
  static const Error& e = *new Error(Error::New("acme: account does not exist"));
  return e;
}

const Error& ErrAccountAlreadyExists() {
  static const Error& e = *new Error(Error::New("acme: account already exists"));
  return e;
}

std::string ProblemError::Message() const {
  std::string s = "acme:";
  if (status != 0) s += Sprintf(" %d", status);
  if (!type.empty()) s += " " + type;
  // The separator depends on whether anything precedes the detail: a detail alone gives "acme: d",
  // and with status 400 it gives "acme: 400: d".
  if (!detail.empty()) s += (s == "acme:" ? " " : ": ") + detail;
  return s;
}

std::string OrderError::Message() const {
  std::string s = Sprintf("acme: order %s is %s", uri, status);
  if (!detail.empty()) s += ": " + detail;
  return s;
}

// Always returns an object, whatever the input, so error paths can use the result without a check.
// Text that is not a JSON object is kept as the detail.
std::shared_ptr<ProblemError> ParseProblem(std::string_view json, int status, httpapi::Header header) {
  auto p = std::make_shared<ProblemError>();
  p->status = status;
  p->header = std::move(header);
  // Oversized text is not parsed; it becomes a null value and takes the same branch as text that
  // is not a problem document.
  Json j = json.size() <= kMaxDocument ? Json::parse(json.begin(), json.end(), nullptr, false) : Json();
  if (j.is_object()) {
    p->type = Str(j, "type");
    p->detail = Str(j, "detail");
    // The HTTP status passed in takes precedence. The document's own number is used only when the
    // caller passed 0, and only within 0 to 999.
    if (auto it = j.find("status"); it != j.end() && it->is_number_integer() && status == 0) {
      const int64_t v = it->get<int64_t>();
      if (v >= 0 && v < 1000) p->status = static_cast<int>(v);
    }
    if (auto it = j.find("subproblems"); it != j.end() && it->is_array()) {
      for (const Json& sp : *it) {
        // The contains test must come first, because operator[] on a const object requires the key
        // to exist.
        if (sp.is_object() && sp.contains("identifier") && sp["identifier"].is_object()) {
          p->subproblem_identifiers.push_back(IdentifierOf(sp["identifier"]));
        }
      }
    }
  } else {
    // Not a problem document: keep a bounded, printable start of it.
    std::string head(json.substr(0, 200));
    for (char& c : head) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    }
    p->detail = head;
  }
  return p;
}

// Compares the end of the problem type without regard to case. The leading colon in a suffix such
// as ":badNonce" makes the whole last part of the URN match, not just its ending. The length test
// keeps the subtraction below from wrapping around.
bool IsProblem(const Error& err, std::string_view type_suffix) {
  const ProblemError* p = As<ProblemError>(err);
  if (p == nullptr || p->type.size() < type_suffix.size()) return false;
  return ascii::EqualFold(std::string_view(p->type).substr(p->type.size() - type_suffix.size()), type_suffix);
}

Result<Directory> ParseDirectory(std::string_view json) {
  HV_ASSIGN_OR_RETURN(Json j, ParseObject(json, "directory"));
  Directory d;
  d.new_nonce_url = Str(j, "newNonce");
  d.new_account_url = Str(j, "newAccount");
  d.new_order_url = Str(j, "newOrder");
  d.revoke_url = Str(j, "revokeCert");
  d.key_change_url = Str(j, "keyChange");
  d.renewal_info_url = Str(j, "renewalInfo");
  if (auto it = j.find("meta"); it != j.end() && it->is_object()) {
    d.terms_url = Str(*it, "termsOfService");
    d.caa_identities = Strings(*it, "caaIdentities");
    d.external_account_required = Bool(*it, "externalAccountRequired");
  }
  // Only these three endpoints are required. The others may stay empty, and GetRenewalInfo checks
  // its own before use.
  if (d.new_nonce_url.empty() || d.new_account_url.empty() || d.new_order_url.empty()) {
    return Error::New("acme: directory lacks newNonce, newAccount or newOrder");
  }
  return d;
}

Result<Challenge> ParseChallenge(std::string_view json) {
  HV_ASSIGN_OR_RETURN(Json j, ParseObject(json, "challenge"));
  return ChallengeOf(j);
}

// Challenges keep the authority's order, and entries that are not objects are skipped. The
// document's own URL is not among the fields read; GetAuthorization fills in uri.
Result<Authorization> ParseAuthorization(std::string_view json) {
  HV_ASSIGN_OR_RETURN(Json j, ParseObject(json, "authorization"));
  Authorization a;
  a.status = Str(j, "status");
  if (auto it = j.find("identifier"); it != j.end() && it->is_object()) a.identifier = IdentifierOf(*it);
  a.wildcard = Bool(j, "wildcard");
  a.expires = TimeOf(j, "expires");
  if (auto it = j.find("challenges"); it != j.end() && it->is_array()) {
    for (const Json& c : *it) {
      if (c.is_object()) a.challenges.push_back(ChallengeOf(c));
    }
  }
  if (a.status.empty()) return Error::New("acme: authorization without status");
  return a;
}

// Only the status is required, and its value is not compared with the known ones; WaitOrder keeps
// polling on a status it does not recognise. The certificate URL may be empty here, and
// CreateOrderCert checks it once the order is valid.
Result<Order> ParseOrder(std::string_view json) {
  HV_ASSIGN_OR_RETURN(Json j, ParseObject(json, "order"));
  Order o;
  o.status = Str(j, "status");
  o.expires = TimeOf(j, "expires");
  if (auto it = j.find("identifiers"); it != j.end() && it->is_array()) {
    for (const Json& id : *it) {
      if (id.is_object()) o.identifiers.push_back(IdentifierOf(id));
    }
  }
  o.authz_urls = Strings(j, "authorizations");
  o.finalize_url = Str(j, "finalize");
  o.cert_url = Str(j, "certificate");
  o.replaces = Str(j, "replaces");
  o.error = ProblemText(j, "error");
  if (o.status.empty()) return Error::New("acme: order without status");
  return o;
}

Result<RenewalInfo> ParseRenewalInfo(std::string_view json) {
  HV_ASSIGN_OR_RETURN(Json j, ParseObject(json, "renewal info"));
  auto it = j.find("suggestedWindow");
  if (it == j.end() || !it->is_object()) return Error::New("acme: renewal info without suggestedWindow");
  RenewalInfo ri;
  const std::string start = Str(*it, "start"), end = Str(*it, "end");
  // Unlike the optional times read through TimeOf, both ends of the window must parse, since
  // without them the document says nothing about when to renew. A missing end reaches the parser
  // as an empty string.
  Result<Time> s = Time::ParseRFC3339(start);
  Result<Time> e = Time::ParseRFC3339(end);
  if (!s.ok()) return Errorf("acme: renewal info window start: %w", s.error());
  if (!e.ok()) return Errorf("acme: renewal info window end: %w", e.error());
  ri.suggested_start = *s;
  ri.suggested_end = *e;
  ri.explanation_url = Str(j, "explanationURL");
  return ri;
}

// Accepts either a number of seconds or an HTTP date, and gives nullopt for anything unusable; the
// callers in this code turn that into zero. The caller supplies now, so the result for a date
// depends only on the arguments.
std::optional<Duration> ParseRetryAfter(std::string_view value, Time now) {
  value = ascii::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  if (value.front() >= '0' && value.front() <= '9') {
    int64_t secs = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
    // The whole value must be digits: "120" gives 120 seconds, while "12x" stops early and is
    // refused. A number too large for 64 bits is refused as well, not capped.
    if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
    // Beyond a year is nonsense; cap to keep the arithmetic in range.
    constexpr int64_t kMaxSeconds = 366LL * 24 * 3600;
    return kSecond * std::min(secs, kMaxSeconds);
  }
  Result<Time> t = httpapi::ParseHTTPDate(value);
  if (!t.ok()) return std::nullopt;
  const Duration d = t->Sub(now);
  // A date already past gives nullopt, and one equal to now gives a zero duration.
  if (d < Duration::zero()) return std::nullopt;
  return d;
}

}  // namespace halvern::acme
