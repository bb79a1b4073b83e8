// The ACME protocol exchanges.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "net/acme/acme.h"
#include "net/httpclient/transport.h"
#include "net/tlsconn/certificate.h"
#include "net/tlsdial/tlsdial.h"
#include "qvtime/duration.h"

#ifndef HALVERN_ACME_DIRECTORY_URL
// Drives an ACME account and its orders over HTTP. Unsigned requests go through Get and signed
// ones through Post, which draws a nonce, signs the payload as a JWS, sends it and retries when
// the nonce is refused. The directory is fetched once and then kept, with the nonce pool and the
// account URL, under mu_. GetReg or Register has to run before an order call, because they store
// the account URL that signs later requests. From there AuthorizeOrder, GetAuthorization, Accept,
// WaitOrder and CreateOrderCert take an order to its certificate chain.
#define HALVERN_ACME_DIRECTORY_URL "https://acme.corvane.invalid/directory"
#endif

namespace halvern::acme {
namespace {

using Json = nlohmann::json;

// Certificate chains and documents are far below this.
constexpr size_t kMaxBody = 1 << 20;
constexpr std::string_view kJoseJSON = "application/jose+json";
constexpr std::string_view kPEMChain = "application/pem-certificate-chain";

// Builds the transport used when Options supplies none. The extra roots must be in base before
// tlsdial::Config consumes it, since base is moved away there.
std::shared_ptr<httpclient::Transport> DefaultTransport() {
  tlsconn::Config base;
  if (const std::string path = envknob::Getenv("QV_DEBUG_ACME_CA_ROOTS"); !path.empty()) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    Result<std::shared_ptr<tlsconn::CertPool>> pool = tlsconn::CertPool::FromPEM(ss.str());
    // An unreadable file adds no roots; the others still apply.
    if (pool.ok()) base.root_cas = *pool;
  }
  auto t = std::make_shared<httpclient::Transport>();
  t->tls_client_config = std::make_shared<const tlsconn::Config>(tlsdial::Config(health::Tracker(), std::move(base)));
  t->tls_handshake_timeout = 10 * kSecond;
  t->idle_conn_timeout = 90 * kSecond;
  return t;
}

// Failure is reported only through *err, which is left untouched on success, so the caller passes
// a fresh Error and tests it afterwards. The certificates keep the order they have in the PEM
// text.
std::vector<std::vector<uint8_t>> PEMChainToDER(std::string_view pem, Error* err) {
  std::vector<std::vector<uint8_t>> out;
  Result<std::vector<tlsconn::Certificate>> certs = tlsconn::Certificate::ParsePEM(pem);
  if (!certs.ok()) {
    *err = Errorf("acme: reading certificate chain: %w", certs.error());
    return out;
  }
  for (const tlsconn::Certificate& c : *certs) out.push_back(c.Raw());
  return out;
}

}  // namespace

const std::string& kDefaultDirectoryURL() {
  // The string is allocated once and never destroyed, so the reference stays valid even while
  // other static objects are being torn down.
  static const std::string& url = *new std::string(HALVERN_ACME_DIRECTORY_URL);
  return url;
}

Client::Client(Options opts) : opts_(std::move(opts)) {
  if (opts_.directory_url.empty()) opts_.directory_url = kDefaultDirectoryURL();
  // DefaultTransport runs only when no transport was given, so a caller with its own transport
  // never reads the environment variable.
  transport_ = opts_.transport ? opts_.transport : DefaultTransport();
}

Client::~Client() = default;

// Sends an unsigned GET or HEAD and returns whatever status came back; callers check the status
// themselves. With keep_nonce the answer's Replay-Nonce joins the pool, so this call may take mu_
// and must not be made with it held.
Result<Client::Reply> Client::Get(const Context& ctx, const std::string& url, bool head, bool keep_nonce) {
  HV_ASSIGN_OR_RETURN(httpclient::Request req, httpclient::NewRequest(ctx, head ? "HEAD" : "GET", url));
  if (!opts_.user_agent.empty()) req.header.Set("User-Agent", opts_.user_agent);
  HV_ASSIGN_OR_RETURN(httpclient::Response res, transport_->RoundTrip(std::move(req)));
  Reply r;
  r.status = res.status_code;
  r.header = std::move(res.header);
  HV_ASSIGN_OR_RETURN(r.body, httpclient::ReadAll(*res.body, kMaxBody));
  if (keep_nonce) KeepNonce(r.header);
  return r;
}

// Adds the answer's nonce to the pool, if it has one. With 16 already held, the front entry goes
// first, so the size stays at 16.
void Client::KeepNonce(const httpapi::Header& h) {
  std::string n = h.Get("Replay-Nonce");
  if (n.empty()) return;
  MutexLock lk(mu_);
  // A bounded pool: old nonces are the likeliest to have expired.
  if (nonces_.size() >= 16) nonces_.erase(nonces_.begin());
  nonces_.push_back(std::move(n));
}

// Hands out a nonce that no other caller will get: it is either removed from the pool or freshly
// fetched. The lock is confined to the inner block because Discover takes mu_ too.
Result<std::string> Client::Nonce(const Context& ctx) {
  {
    MutexLock lk(mu_);
    if (!nonces_.empty()) {
      // Takes from the back, where KeepNonce appends, so the most recently received nonce is used
      // first.
      std::string n = std::move(nonces_.back());
      nonces_.pop_back();
      return n;
    }
  }
  HV_ASSIGN_OR_RETURN(Directory d, Discover(ctx));
  // keep_nonce is false because this nonce is returned straight to the caller; pooling it as well
  // would let it be used twice.
  HV_ASSIGN_OR_RETURN(Reply r, Get(ctx, d.new_nonce_url, true, false));
  std::string n = r.header.Get("Replay-Nonce");
  if (n.empty()) return Errorf("acme: no Replay-Nonce in newNonce answer (status %d)", r.status);
  return n;
}

std::string Client::Kid() {
  MutexLock lk(mu_);
  return kid_;
}

// Returns the cached directory or fetches it. The lock is not held during the request, so two
// first callers may each fetch, and the later store replaces the earlier. A failed fetch or parse
// stores nothing, so the next call tries again.
Result<Directory> Client::Discover(const Context& ctx) {
  {
    MutexLock lk(mu_);
    if (dir_) return *dir_;
  }
  HV_ASSIGN_OR_RETURN(Reply r, Get(ctx, opts_.directory_url, false, true));
  if (r.status != 200) return Error(ParseProblem(r.body, r.status, r.header));
  HV_ASSIGN_OR_RETURN(Directory d, ParseDirectory(r.body));
  MutexLock lk(mu_);
  dir_ = d;
  return d;
}

// Signs and sends one payload, returning the reply only if its status is listed in ok; any other
// status becomes a ProblemError. With use_jwk the request carries the public key itself, as
// account lookup and registration need; otherwise it names the stored account URL.
Result<Client::Reply> Client::Post(const Context& ctx, const std::string& url, std::string_view payload, bool use_jwk,
                                   std::initializer_list<int> ok, std::string_view accept) {
  const std::string kid = use_jwk ? std::string() : Kid();
  // An empty kid would make SignJWS embed the public key instead, so the absence of an account has
  // to be caught before signing.
  if (!use_jwk && kid.empty()) return Error::New("acme: no account URL; look up or register the account first");
  for (int attempt = 0;; ++attempt) {
    // The nonce is part of the signed header, so each attempt needs both a new nonce and a new
    // signature; resending the old body would repeat the refused nonce.
    HV_ASSIGN_OR_RETURN(std::string nonce, Nonce(ctx));
    HV_ASSIGN_OR_RETURN(std::string jws, SignJWS(opts_.key.get(), kid, nonce, url, payload));
    HV_ASSIGN_OR_RETURN(httpclient::Request req, httpclient::NewRequest(ctx, "POST", url));
    req.header.Set("Content-Type", std::string(kJoseJSON));
    if (!accept.empty()) req.header.Set("Accept", std::string(accept));
    if (!opts_.user_agent.empty()) req.header.Set("User-Agent", opts_.user_agent);
    // The length has to be read before the next line moves jws away.
    req.content_length = static_cast<int64_t>(jws.size());
    req.body = httpclient::StringBody(std::move(jws));
    HV_ASSIGN_OR_RETURN(httpclient::Response res, transport_->RoundTrip(std::move(req)));
    Reply r;
    r.status = res.status_code;
    r.header = std::move(res.header);
    HV_ASSIGN_OR_RETURN(r.body, httpclient::ReadAll(*res.body, kMaxBody));
    // Runs before the status is judged because error answers can carry a nonce too. After a
    // badNonce refusal, the nonce just pooled is normally the one the next attempt picks up.
    KeepNonce(r.header);
    if (std::find(ok.begin(), ok.end(), r.status) != ok.end()) return r;
    Error err(ParseProblem(r.body, r.status, r.header));
    // The first try is attempt 0, so at most kBadNonceRetries + 1 requests are sent. With a limit
    // of 3, attempts 0, 1 and 2 may loop and attempt 3 returns the error.
    if (IsProblem(err, ":badNonce") && attempt < kBadNonceRetries) continue;
    return err;
  }
}

// Only the Location header is required. The body is optional detail: if it is malformed or its
// fields have other types, they stay unset and the account is still accepted.
Result<Account> Client::AccountFrom(const Reply& r) {
  Account a;
  a.uri = r.header.Get("Location");
  if (a.uri.empty()) return Error::New("acme: account answer without Location");
  Json j = Json::parse(r.body, nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("status"); it != j.end() && it->is_string()) a.status = it->get<std::string>();
    if (auto it = j.find("orders"); it != j.end() && it->is_string()) a.orders_url = it->get<std::string>();
    if (auto it = j.find("contact"); it != j.end() && it->is_array()) {
      for (const Json& c : *it) {
        if (c.is_string()) a.contact.push_back(c.get<std::string>());
      }
    }
  }
  MutexLock lk(mu_);
  // From here on Post can sign with the account URL instead of the embedded key.
  kid_ = a.uri;
  return a;
}

// Looks up the account of the configured key without creating one, and turns the authority's
// accountDoesNotExist problem into ErrNoAccount so that callers can go on to Register.
Result<Account> Client::GetReg(const Context& ctx) {
  HV_ASSIGN_OR_RETURN(Directory d, Discover(ctx));
  Result<Reply> r = Post(ctx, d.new_account_url, R"({"onlyReturnExisting":true})", true, {200});
  if (!r.ok()) {
    if (IsProblem(r.error(), ":accountDoesNotExist")) return ErrNoAccount();
    return r.error();
  }
  return AccountFrom(*r);
}

Result<Account> Client::Register(const Context& ctx, std::vector<std::string> contact) {
  HV_ASSIGN_OR_RETURN(Directory d, Discover(ctx));
  Json req = {{"termsOfServiceAgreed", true}};
  if (!contact.empty()) req["contact"] = contact;
  HV_ASSIGN_OR_RETURN(Reply r, Post(ctx, d.new_account_url, req.dump(), true, {200, 201}));
  // This comes before the check for 200, so the account URL is stored even when
  // ErrAccountAlreadyExists is returned, and order calls work afterwards.
  HV_ASSIGN_OR_RETURN(Account a, AccountFrom(r));
  // RFC 8555 7.3.1: 200 names the account that already holds this key.
  if (r.status == 200) return ErrAccountAlreadyExists();
  return a;
}

Result<Order> Client::AuthorizeOrder(const Context& ctx, const std::vector<Identifier>& ids,
                                     const OrderOptions& opts) {
  if (ids.empty()) return Error::New("acme: an order needs at least one identifier");
  HV_ASSIGN_OR_RETURN(Directory d, Discover(ctx));
  Json list = Json::array();
  for (const Identifier& id : ids) list.push_back({{"type", id.type}, {"value", id.value}});
  Json req = {{"identifiers", list}};
  if (!opts.replaces.empty()) req["replaces"] = opts.replaces;
  HV_ASSIGN_OR_RETURN(Reply r, Post(ctx, d.new_order_url, req.dump(), false, {201}));
  HV_ASSIGN_OR_RETURN(Order o, ParseOrder(r.body));
  // The order document does not carry its own URL; the header is the only source of it, and
  // WaitOrder needs it for polling.
  o.uri = r.header.Get("Location");
  if (o.uri.empty()) return Error::New("acme: order answer without Location");
  return o;
}

Result<Authorization> Client::GetAuthorization(const Context& ctx, const std::string& url) {
  // An empty payload is a signed read of the resource, whereas the "{}" that Accept sends asks the
  // authority to act on the challenge.
  HV_ASSIGN_OR_RETURN(Reply r, Post(ctx, url, "", false, {200}));
  HV_ASSIGN_OR_RETURN(Authorization a, ParseAuthorization(r.body));
  a.uri = url;
  return a;
}

Result<Challenge> Client::Accept(const Context& ctx, const Challenge& chal) {
  if (chal.uri.empty()) return Error::New("acme: challenge without URL");
  HV_ASSIGN_OR_RETURN(Reply r, Post(ctx, chal.uri, "{}", false, {200}));
  return ParseChallenge(r.body);
}

// *retry_after is written only on success, and is zero when the header is absent, unusable or
// names a past date.
Result<Order> Client::FetchOrder(const Context& ctx, const std::string& url, Duration* retry_after) {
  HV_ASSIGN_OR_RETURN(Reply r, Post(ctx, url, "", false, {200}));
  HV_ASSIGN_OR_RETURN(Order o, ParseOrder(r.body));
  o.uri = url;
  *retry_after = ParseRetryAfter(r.header.Get("Retry-After"), Time::Now()).value_or(Duration::zero());
  return o;
}

// Polls until the order is ready or valid. An invalid order ends as an OrderError carrying the
// authority's detail; any other status counts as still in progress. There is no limit on the
// number of rounds, so the context has to bound the wait.
Result<Order> Client::WaitOrder(const Context& ctx, const std::string& url) {
  for (;;) {
    Duration retry{};
    HV_ASSIGN_OR_RETURN(Order o, FetchOrder(ctx, url, &retry));
    if (o.status == kStatusReady || o.status == kStatusValid) return o;
    if (o.status == kStatusInvalid) {
      auto e = std::make_shared<OrderError>();
      e->uri = url;
      e->status = o.status;
      e->detail = o.error;
      return Error(e);
    }
    Duration wait = retry > Duration::zero() ? retry : opts_.poll_interval;
    // The cap applies to the server's hint as well: with a maximum of 10 s, a Retry-After of 60
    // waits 10 s.
    wait = std::min(wait, opts_.max_poll_interval);
    if (!qvtime::Sleep(ctx, wait)) return ctx.Err();
  }
}

// Submits the CSR, waits for the order to become valid and downloads the chain. An order that is
// already valid in the finalize answer skips the polling and then needs no Location.
Result<std::vector<std::vector<uint8_t>>> Client::CreateOrderCert(const Context& ctx, const std::string& finalize_url,
                                                                  std::span<const uint8_t> csr_der) {
  Json req = {{"csr", Base64URL(csr_der)}};
  HV_ASSIGN_OR_RETURN(Reply r, Post(ctx, finalize_url, req.dump(), false, {200}));
  HV_ASSIGN_OR_RETURN(Order o, ParseOrder(r.body));
  o.uri = r.header.Get("Location");
  if (o.status != kStatusValid) {
    if (o.uri.empty()) return Error::New("acme: finalize answer without Location");
    HV_ASSIGN_OR_RETURN(o, WaitOrder(ctx, o.uri));
    // WaitOrder stops at "ready"; a finalised order moves on to "valid".
    while (o.status != kStatusValid) {
      // WaitOrder returns at once for an order that is still "ready", so without this pause the
      // loop would send requests back to back.
      if (!qvtime::Sleep(ctx, opts_.poll_interval)) return ctx.Err();
      HV_ASSIGN_OR_RETURN(o, WaitOrder(ctx, o.uri));
    }
  }
  if (o.cert_url.empty()) return Error::New("acme: valid order without certificate URL");
  HV_ASSIGN_OR_RETURN(Reply cr, Post(ctx, o.cert_url, "", false, {200}, kPEMChain));
  Error err;
  std::vector<std::vector<uint8_t>> chain = PEMChainToDER(cr.body, &err);
  if (err) return err;
  return chain;
}

Result<RenewalInfo> Client::GetRenewalInfo(const Context& ctx, std::span<const uint8_t> leaf_der) {
  HV_ASSIGN_OR_RETURN(Directory d, Discover(ctx));
  if (d.renewal_info_url.empty()) return Error::New("acme: the authority offers no renewal information");
  HV_ASSIGN_OR_RETURN(std::string id, ARICertID(leaf_der));
  std::string url = d.renewal_info_url;
  // The certificate ID is appended as a path segment, so a base ending in "/info" first becomes
  // "/info/".
  if (url.empty() || url.back() != '/') url += '/';
  HV_ASSIGN_OR_RETURN(Reply r, Get(ctx, url + id, false, true));
  if (r.status != 200) return Error(ParseProblem(r.body, r.status, r.header));
  HV_ASSIGN_OR_RETURN(RenewalInfo ri, ParseRenewalInfo(r.body));
  ri.retry_after = ParseRetryAfter(r.header.Get("Retry-After"), Time::Now()).value_or(Duration::zero());
  return ri;
}

}  // namespace halvern::acme
