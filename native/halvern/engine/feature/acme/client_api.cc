// The real authority behind acmeAPI, the debug printer, and the system TXT
// lookup.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>

#include "envknob/envknob.h"
#include "feature/acme/issuance.h"
#include "net/dns/resolvconffile/resolvconffile.h"
#include "net/dnsmessage/builder.h"
#include "net/dnsmessage/parser.h"

namespace halvern::acme {
namespace {

// Forwards each call to the Client it owns and adds nothing, so issuance code can work against
// acmeAPI and take another implementation in its place.
class clientAPI final : public acmeAPI {
 public:
  explicit clientAPI(std::unique_ptr<Client> c) : c_(std::move(c)) {}
  const std::string& DirectoryURL() const override { return c_->DirectoryURL(); }
  EVP_PKEY* Key() const override { return c_->Key(); }
  Result<Account> GetReg(const Context& ctx) override { return c_->GetReg(ctx); }
  Result<Account> Register(const Context& ctx, std::vector<std::string> contact) override {
    return c_->Register(ctx, std::move(contact));
  }
  Result<Order> AuthorizeOrder(const Context& ctx, const std::vector<Identifier>& ids,
                               const OrderOptions& opts) override {
    return c_->AuthorizeOrder(ctx, ids, opts);
  }
  Result<Authorization> GetAuthorization(const Context& ctx, const std::string& url) override {
    return c_->GetAuthorization(ctx, url);
  }
  Result<Challenge> Accept(const Context& ctx, const Challenge& chal) override { return c_->Accept(ctx, chal); }
  Result<Order> WaitOrder(const Context& ctx, const std::string& url) override { return c_->WaitOrder(ctx, url); }
  Result<std::vector<std::vector<uint8_t>>> CreateOrderCert(const Context& ctx, const std::string& finalize_url,
                                                            std::span<const uint8_t> csr_der) override {
    return c_->CreateOrderCert(ctx, finalize_url, csr_der);
  }
  Result<RenewalInfo> GetRenewalInfo(const Context& ctx, std::span<const uint8_t> leaf_der) override {
    return c_->GetRenewalInfo(ctx, leaf_der);
  }

 private:
  std::unique_ptr<Client> c_;
};

using json = nlohmann::ordered_json;

// json is ordered_json here, so keys print in the order listed instead of sorted by name.
json IdentifierJSON(const Identifier& id) { return json{{"type", id.type}, {"value", id.value}}; }

json ChallengeJSON(const Challenge& c) {
  json j{{"type", c.type}, {"url", c.uri}, {"token", c.token}, {"status", c.status}};
  if (!c.error.empty()) j["error"] = c.error;
  return j;
}

// One UDP exchange with server; the answer's TXT strings joined per record.
Result<std::vector<std::string>> QueryTXT(const Context& ctx, const netip::Addr& server,
                                          const std::vector<uint8_t>& query, uint16_t id) {
  const int fd = socket(server.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New("socket failed");
  // Closes the socket on each return path below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // sockaddr_storage is large enough and suitably aligned for either family; len tells connect
  // which size was filled in.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (server.Is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(53);
    const auto a = server.As4();
    memcpy(&sa->sin_addr, a.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(53);
    const auto a = server.As16();
    memcpy(&sa->sin6_addr, a.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  // Connecting a UDP socket sends nothing. It makes the kernel drop datagrams from other addresses
  // and lets send and recv work without an address.
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Error::New("connect failed");
  if (send(fd, query.data(), query.size(), 0) < 0) return Error::New("send failed");
  std::vector<uint8_t> buf(dnsmessage::kMaxMessageLen);
  // Short polls so that the context's end is noticed.
  while (!ctx.IsDone()) {
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, 20);
    if (n < 0 && errno != EINTR) return Error::New("poll failed");
    // Timeouts and interrupted polls both go back to the context check.
    if (n <= 0) continue;
    const ssize_t got = recv(fd, buf.data(), buf.size(), 0);
    if (got < 0) return Error::New("recv failed");
    dnsmessage::Parser parser;
    Result<dnsmessage::Header> h = parser.Start(std::span<const uint8_t>(buf.data(), static_cast<size_t>(got)));
    // Datagrams that don't parse, carry another ID or aren't responses are skipped rather than
    // treated as a failure, so a stray packet doesn't end the wait for the real answer.
    if (!h.ok() || h->ID != id || !h->Response) continue;
    // NameError passes: the name doesn't exist, which gives an empty list and counts as an answer.
    // Other codes become errors, so lookupTXTSystem goes on to the next server.
    if (h->RCode != dnsmessage::RCode::Success && h->RCode != dnsmessage::RCode::NameError) {
      return Error::New("DNS server failure");
    }
    std::vector<std::string> out;
    for (;;) {
      // A failed Answer() is the loop's one way out, the end of the answer section included.
      Result<dnsmessage::Resource> r = parser.Answer();
      if (!r.ok()) break;
      // Other record types, such as a CNAME ahead of the TXT records, are passed over.
      if (const auto* txt = std::get_if<dnsmessage::TXTResource>(&r->Body)) {
        std::string joined;
        // One string in a TXT record holds at most 255 bytes, so longer values arrive in pieces:
        // "abc" and "def" give "abcdef", with no separator.
        for (const std::string& s : txt->TXT) joined += s;
        out.push_back(std::move(joined));
      }
    }
    return out;
  }
  return ctx.Err();
}

}  // namespace

std::unique_ptr<acmeAPI> wrapClient(std::unique_ptr<Client> c) { return std::make_unique<clientAPI>(std::move(c)); }

// Calls out_ without a check. Each operator() returns first when out_ is empty, which also saves
// building the JSON.
void debugPrinter::Print(std::string_view type, const std::string& json_text) const {
  out_("acme " + std::string(type) + ": " + json_text);
}

void debugPrinter::operator()(const Order& o) const {
  if (!out_) return;
  json ids = json::array();
  for (const Identifier& id : o.identifiers) ids.push_back(IdentifierJSON(id));
  json j{{"URI", o.uri},         {"Status", o.status},       {"Expires", o.expires.FormatRFC3339Nano()},
         {"Identifiers", ids},   {"AuthzURLs", o.authz_urls}, {"FinalizeURL", o.finalize_url},
         {"CertURL", o.cert_url}, {"Replaces", o.replaces}, {"Error", o.error}};
  Print("*acme.Order", j.dump(1, '\t'));
}

void debugPrinter::operator()(const Authorization& a) const {
  if (!out_) return;
  json chals = json::array();
  for (const Challenge& c : a.challenges) chals.push_back(ChallengeJSON(c));
  json j{{"URI", a.uri},         {"Status", a.status},     {"Identifier", IdentifierJSON(a.identifier)},
         {"Wildcard", a.wildcard}, {"Expires", a.expires.FormatRFC3339Nano()}, {"Challenges", chals}};
  Print("*acme.Authorization", j.dump(1, '\t'));
}

void debugPrinter::operator()(const Challenge& c) const {
  if (!out_) return;
  Print("*acme.Challenge", ChallengeJSON(c).dump(1, '\t'));
}

void debugPrinter::operator()(const Account& a) const {
  if (!out_) return;
  json j{{"URI", a.uri}, {"Status", a.status}, {"Contact", a.contact}, {"OrdersURL", a.orders_url}};
  Print("*acme.Account", j.dump(1, '\t'));
}

void debugPrinter::operator()(std::span<const uint8_t> csr) const {
  if (!out_) return;
  // Like a byte slice in JSON: base64 in a string.
  std::string b64(4 * ((csr.size() + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock writes a terminating NUL that its return value leaves out, hence the extra
  // byte in the buffer. For 4 input bytes the buffer is 4 * 2 + 1 = 9 long, and resize cuts it to
  // the 8 characters returned.
  b64.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), csr.data(), static_cast<int>(csr.size()))));
  Print("[]uint8", json(b64).dump(1, '\t'));
}

debugPrinter debugPrinterFromEnv() {
  // A default-made printer has no out_, so its calls do nothing.
  if (!envknob::boolOr("QV_DEBUG_ACME", false)) return debugPrinter();
  return debugPrinter([](std::string_view line) { logger::StdLog(line); });
}

Result<std::vector<std::string>> lookupTXTSystem(const Context& ctx, const std::string& name) {
  HV_ASSIGN_OR_RETURN(resolvconffile::Config conf, resolvconffile::ParseFile("/etc/resolv.conf"));
  if (conf.Nameservers.empty()) return Error::New("no name servers");
  // One generator per thread needs no lock.
  static thread_local std::mt19937 rng{std::random_device{}()};
  const uint16_t id = static_cast<uint16_t>(rng());
  dnsmessage::Header h;
  h.ID = id;
  h.RecursionDesired = true;
  dnsmessage::Builder b(h);
  b.StartQuestions();
  // The name is sent fully qualified, so a final dot is added when it is missing. name must not be
  // empty, because back() is undefined on an empty string.
  b.Question(dnsmessage::Question{name.back() == '.' ? name : name + ".", dnsmessage::Type::TXT,
                                  dnsmessage::Class::INET});
  HV_ASSIGN_OR_RETURN(std::vector<uint8_t> query, b.Finish());
  Error last;
  for (const netip::Addr& ns : conf.Nameservers) {
    Result<std::vector<std::string>> r = QueryTXT(ctx, ns, query, id);
    // The first server to answer decides, even with an empty list; the query and its ID are the
    // same for each server.
    if (r.ok()) return r;
    last = r.error();
    // Once the context has ended, asking the remaining servers would just end the same way.
    if (ctx.IsDone()) break;
  }
  return last;
}

}  // namespace halvern::acme
