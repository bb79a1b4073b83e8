// The DNS-over-HTTPS route.
#include "ipn/peerapi/doh.h"

#include <mutex>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "net/dnsmessage/builder.h"
#include "net/dnsmessage/parser.h"
#include "runtime/context.h"
#include "types/wire/codec.h"
#include "wgengine/filter/filter.h"

namespace halvern::peerapi {

namespace {

// Answers DNS queries that peers send over HTTP. handleDNSQuery checks that a resolver exists,
// then access, then takes the query from the request, forwards it under a time limit and writes
// the reply as raw DNS or as JSON. isPeerAPIDNSAllowed settles access and also yields the name
// filter that goes to the resolver. The access hooks sit in one process-wide list that is never
// freed, so it outlasts static destruction; it has no lock, so registration must be over before
// requests arrive.
std::vector<DNSAccessHook>& accessHooks() {
  static auto* v = new std::vector<DNSAccessHook>();
  return *v;
}

// The position of a character is its six-bit value. b64Value is the inverse, so the two must
// change together.
constexpr std::string_view kB64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for anything outside the alphabet, which includes '=', '+' and '/'.
int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string rcodeName(dnsmessage::RCode c) {
  switch (c) {
    case dnsmessage::RCode::Success: return "NOERROR";
    case dnsmessage::RCode::FormatError: return "FORMERR";
    case dnsmessage::RCode::ServerFailure: return "SERVFAIL";
    case dnsmessage::RCode::NameError: return "NXDOMAIN";
    case dnsmessage::RCode::NotImplemented: return "NOTIMP";
    case dnsmessage::RCode::Refused: return "REFUSED";
  }
  // Reached by codes without a case above, so 9 becomes "RCode9".
  return Sprintf("RCode%d", int(c));
}

std::string errorObject(std::string_view msg) {
  // Encoding the message adds the quotes and escapes. If that fails, an empty JSON string takes
  // its place and the object stays well formed.
  auto q = wire::Marshal(std::string(msg));
  return "{\"Error\":" + (q.ok() ? *q : std::string("\"\"")) + "}\n";
}

}  // namespace

void RegisterHookReplyToDNSQueries(DNSAccessHook hook) { accessHooks().push_back(std::move(hook)); }

void RegisterDNSAccessHooks() {
  // The list doesn't detect duplicates, so the flag keeps repeated calls from adding the hook
  // again.
  static std::once_flag once;
  std::call_once(once, [] { RegisterHookReplyToDNSQueries(offersExitNodeOrAppConnectorAndPeerHasAutogroupInternet); });
}

std::pair<bool, DNSNameFilter> offersExitNodeOrAppConnectorAndPeerHasAutogroupInternet(PeerAPIHandler& h,
                                                                                       const httpapi::Request&) {
  Backend& b = h.LocalBackend();
  if (!b.OfferingExitNode() && !b.OfferingAppConnector()) return {false, nullptr};
  auto f = b.GetFilter();
  if (!f) return {false, nullptr};
  const netip::Addr src = h.RemoteAddr().addr();
  // The probe address follows the peer's family. Only the filter's verdict is asked for; no
  // connection is opened.
  const netip::Addr dst = src.Is4() ? netip::MustParseAddr("0.0.0.0") : netip::MustParseAddr("2000::");
  return {f->CheckTCP(src, dst, 53) == filter::Response::kAccept, nullptr};
}

// An untagged node of the same owner passes first, without asking the hooks. Other peers need a
// valid address and at least one hook that allows them. Each filter returned with an approval
// includes the exit-node name check.
std::pair<bool, DNSNameFilter> Handler::isPeerAPIDNSAllowed(const httpapi::Request& r) {
  // The filter holds the backend weakly, so keeping the filter doesn't keep the backend alive.
  // Once the backend is gone, every name is refused.
  std::weak_ptr<peerapi::Backend> wb = b_;
  DNSNameFilter exitCheck = [wb](std::string_view name) {
    auto b = wb.lock();
    return b && b->allowExitNodeDNSProxyToServeName(name);
  };
  if (IsSelfUntagged()) return {true, exitCheck};
  if (!c_->remoteAddr.addr().IsValid()) return {false, nullptr};
  std::vector<DNSNameFilter> filters;
  for (const DNSAccessHook& hook : accessHooks()) {
    auto [ok, f] = hook(*this, r);
    if (!ok) continue;
    // A hook that allows without a filter settles the matter, and filters gathered from earlier
    // hooks are dropped. The exit-node check still applies.
    if (!f) return {true, exitCheck};
    filters.push_back(std::move(f));
  }
  if (filters.empty()) return {false, nullptr};
  // A name must pass the exit-node check and at least one hook filter. Both are captured by copy
  // because the locals end with this call.
  return {true, [exitCheck, filters](std::string_view name) {
            if (!exitCheck(name)) return false;
            for (const auto& f : filters) {
              if (f(name)) return true;
            }
            return false;
          }};
}

void Handler::handleDNSQuery(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  const auto& resolver = ps_->resolver();
  if (!resolver) {
    httpapi::Error(w, "DNS not wired up", 501);
    return;
  }
  // Access is settled before dohQuery runs, so a denied peer's body isn't read here.
  auto [allowed, filter] = isPeerAPIDNSAllowed(r);
  if (!allowed) {
    httpapi::Error(w, "DNS access denied", 403);
    return;
  }
  auto [q, publicErr] = dohQuery(r);
  bool pretty = false;
  // JSON mode is a fallback for a GET that yielded no usable message. A valid "dns" therefore wins
  // over "q", while a missing, oversized or badly encoded one gives way to it. A POST never gets
  // here.
  if (!publicErr.empty() && r.method == "GET") {
    if (const std::string name = r.FormValue("q"); !name.empty()) {
      pretty = true;
      auto built = dnsQueryForName(name, r.FormValue("t"));
      if (!built.ok()) {
        publicErr = "invalid name in \u2018q\u2019 parameter";
      } else {
        q = std::move(*built);
        publicErr.clear();
      }
    }
  }
  if (!publicErr.empty()) {
    httpapi::Error(w, publicErr, 400);
    return;
  }
  // The limit is laid over the request's own context, so the wait ends at whichever finishes
  // first.
  auto [ctx, cancel] = WithTimeout(r.ctx, ps_->dnsForwardLimit);
  auto res = resolver->HandlePeerDNSQuery(ctx, q, c_->remoteAddr, filter);
  if (!res.ok()) {
    Logf()("handleDNS fwd error: %v", res.error());
    // The context must be read before cancel(), which would itself set an error. A timeout is told
    // to the peer; other resolver errors go to the log and the peer gets a general text.
    if (Error ce = ctx.Err()) {
      httpapi::Error(w, ce.Message(), 500);
    } else {
      httpapi::Error(w, "DNS forwarding error", 500);
    }
    cancel();
    return;
  }
  cancel();
  if (b_->OfferingAppConnector()) {
    // A failure to observe the answer is only logged, and the peer still gets its reply.
    if (Error err = b_->ObserveDNSResponse(*res)) Logf()("ObserveDNSResponse error: %v", err);
  }
  if (pretty) {
    // The type has to be set first, because writePrettyDNSReply sends the status.
    w.Header().Set("Content-Type", "application/json");
    writePrettyDNSReply(w, *res);
    return;
  }
  w.Header().Set("Content-Type", "application/dns-message");
  w.Header().Set("Content-Length", std::to_string(res->size()));
  w.Write(std::string_view(reinterpret_cast<const char*>(res->data()), res->size()));
}

std::string base64URLEncode(std::span<const uint8_t> b) {
  std::string out;
  // This is four thirds of the input rounded up: 1 byte needs 2 characters, 2 need 3, and 3 need
  // 4.
  out.reserve((b.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kB64URL[(v >> s) & 63];
  }
  // One leftover byte gives two characters and two give three, with the unused low bits zero. For
  // fb ff, v is 0xfbff00, whose top groups are 62, 63 and 60, giving "-_8".
  if (const size_t rest = b.size() - i; rest > 0) {
    uint32_t v = uint32_t(b[i]) << 16;
    if (rest == 2) v |= uint32_t(b[i + 1]) << 8;
    out += kB64URL[(v >> 18) & 63];
    out += kB64URL[(v >> 12) & 63];
    if (rest == 2) out += kB64URL[(v >> 6) & 63];
  }
  return out;
}

// For n = 7 this is 1 * 3 + 3 * 3 / 4 = 5. Dividing by 4 first keeps a huge n from overflowing.
size_t base64URLDecodedLen(size_t n) { return n / 4 * 3 + (n % 4) * 3 / 4; }

Result<std::vector<uint8_t>> base64URLDecode(std::string_view s) {
  // One leftover character cannot hold a whole byte.
  if (s.size() % 4 == 1) return Error::New("illegal base64 data: bad length");
  std::vector<uint8_t> out;
  out.reserve(base64URLDecodedLen(s.size()));
  // acc holds the bits not yet written out. Since at most 6 are left over before a character adds
  // 6 more, it never needs more than 12.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size(); i++) {
    const int v = b64Value(s[i]);
    if (v < 0) return Errorf("illegal base64 data at input byte %d", int(i));
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits are dropped without being tested for zero, so "AA" and "AB" both decode to one
  // zero byte.
  return out;
}

std::pair<std::vector<uint8_t>, std::string> dohQuery(const httpapi::Request& r) {
  if (r.method == "GET") {
    const std::string q64 = r.FormValue("dns");
    if (q64.empty()) {
      return {{},
              "missing \u2018dns\u2019 parameter; try '?dns=' (DoH standard) or use '?q=<name>' for JSON debug mode"};
    }
    // The size is worked out from the text length, so an oversized query is turned away before
    // anything is decoded.
    if (base64URLDecodedLen(q64.size()) > kMaxDoHQueryBytes) return {{}, "query too large"};
    auto q = base64URLDecode(q64);
    if (!q.ok()) return {{}, "invalid 'dns' base64 encoding"};
    return {std::move(*q), ""};
  }
  if (r.method == "POST") {
    // The comparison is exact, so a type with parameters such as a charset is refused too.
    if (r.header.Get("Content-Type") != "application/dns-message") return {{}, "unexpected Content-Type"};
    std::vector<uint8_t> body;
    std::vector<uint8_t> buf(16 << 10);
    // Reading one byte past the limit tells a body of exactly 262,144 bytes from a longer one. The
    // rest of a longer body is left unread.
    while (body.size() < kMaxDoHQueryBytes + 1) {
      const size_t want = std::min(buf.size(), kMaxDoHQueryBytes + 1 - body.size());
      auto n = r.body->Read(std::span<uint8_t>(buf.data(), want));
      if (!n.ok()) {
        if (Is(n.error(), netio::ErrEOF())) break;
        return {{}, "error reading post body with DNS query"};
      }
      body.insert(body.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
    }
    if (body.size() > kMaxDoHQueryBytes) return {{}, "query too large"};
    return {std::move(body), ""};
  }
  return {{}, "bad HTTP method"};
}

Result<std::vector<uint8_t>> dnsQueryForName(std::string_view name, std::string_view typ) {
  const std::string t = ascii::Lower(typ);
  // Any type text other than the two below, including "mx" or an empty one, asks for A.
  dnsmessage::Type qt = dnsmessage::Type::A;
  if (t == "txt") qt = dnsmessage::Type::TXT;
  if (t == "aaaa") qt = dnsmessage::Type::AAAA;
  std::string fqdn(name);
  if (!fqdn.ends_with('.')) fqdn += '.';
  // The final dot counts, so a name given without one may have at most 254 characters.
  if (fqdn.size() > 255) return Error::New("name too long");
  dnsmessage::Header h;
  h.ID = 1;
  h.RecursionDesired = true;
  dnsmessage::Builder b(h);
  HV_RETURN_IF_ERROR(b.StartQuestions());
  HV_RETURN_IF_ERROR(b.Question(dnsmessage::Question{fqdn, qt, dnsmessage::Class::INET}));
  return b.Finish();
}

std::string prettyDNSReply(std::span<const uint8_t> res) {
  dnsmessage::Parser p;
  auto h = p.Start(res);
  if (!h.ok()) return errorObject(h.error().Message());
  if (h->RCode != dnsmessage::RCode::Success) return errorObject("DNS RCode = " + rcodeName(h->RCode));
  if (Error err = p.SkipAllQuestions()) return errorObject(err.Message());
  std::vector<std::string> got;
  for (;;) {
    auto rh = p.AnswerHeader();
    if (!rh.ok()) {
      if (Is(rh.error(), dnsmessage::ErrSectionDone())) break;
      return errorObject(rh.error().Message());
    }
    // The body is taken before the class is tested, so that skipping a record leaves the parser at
    // the next header.
    auto body = p.Body();
    if (!body.ok()) return errorObject(body.error().Message());
    if (rh->Class != dnsmessage::Class::INET) continue;
    if (const auto* a = std::get_if<dnsmessage::AResource>(&*body)) {
      got.push_back(netip::Addr::From4(a->A).String());
    } else if (const auto* a6 = std::get_if<dnsmessage::AAAAResource>(&*body)) {
      got.push_back(netip::Addr::From16(a6->AAAA).String());
    } else if (const auto* txt = std::get_if<dnsmessage::TXTResource>(&*body)) {
      // Each TXT string becomes its own array element. Records of other types, such as CNAME, add
      // nothing.
      for (const std::string& s : txt->TXT) got.push_back(s);
    }
  }
  auto j = wire::Marshal(got);
  if (!j.ok()) return errorObject(j.error().Message());
  return *j + "\n";
}

void writePrettyDNSReply(httpapi::ResponseWriter& w, std::span<const uint8_t> res) {
  // The status is 200 even when the text is an error object, so clients must look at the JSON.
  w.WriteHeader(200);
  w.Write(prettyDNSReply(res));
}

}  // namespace halvern::peerapi
