// File: net/acme/acme.h
//
// A client of an ACME certificate authority (RFC 8555), with the
// TLS-ALPN-01 challenge certificate (RFC 8737) and renewal information
// (ARI). One `Client` serves one account key; its methods may be called from
// several tasks at once.
//
//   acme::Client c({.key = key, .directory_url = url});
//   HV_ASSIGN_OR_RETURN(acme::Account a, c.GetReg(ctx));  // or Register
//   HV_ASSIGN_OR_RETURN(acme::Order o, c.AuthorizeOrder(ctx, {acme::DNS("a.example")}, {}));
//   ... GetAuthorization, Accept each challenge ...
//   HV_ASSIGN_OR_RETURN(o, c.WaitOrder(ctx, o.uri));
//   HV_ASSIGN_OR_RETURN(auto chain, c.CreateOrderCert(ctx, o.finalize_url, csr_der));
//
// Requests are JWS-signed POSTs (ES256 for P-256 keys, RS256 for RSA keys),
// with the key itself ("jwk") until the account URL is known and "kid"
// afterwards. Nonces come from a pool fed by every answer's "Replay-Nonce";
// a "badNonce" answer is retried with the fresh nonce it carries up to
// `kBadNonceRetries` times. An error answer of the authority is a
// `ProblemError`.
//
// Trust: the authority's TLS certificate must verify against the system's
// roots, the built-in roots, or the PEM file named by
// QV_DEBUG_ACME_CA_ROOTS (read when the client is built).
//
// Nothing here logs; key material never enters an error text.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "net/httpapi/httpapi.h"
#include "runtime/context.h"

namespace halvern::httpclient {
class Transport;
}  // namespace halvern::httpclient

namespace halvern::acme {

// A private key: an ECDSA P-256 or RSA key.
using Signer = std::shared_ptr<EVP_PKEY>;

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusProcessing = "processing";
inline constexpr std::string_view kStatusValid = "valid";
inline constexpr std::string_view kStatusInvalid = "invalid";

// The protocol a TLS-ALPN-01 answer is negotiated under.
inline constexpr std::string_view kALPNProto = "acme-tls/1";

// An authority may refuse any nonce at random (RFC 8555 section 6.5 asks
// the client to retry with the one the refusal carries): at a fifth refused,
// ten retries fail one request in 50 million, three in 600.
inline constexpr int kBadNonceRetries = 10;

// The directory of an authority (RFC 8555 section 7.1.1).
struct Directory {
  std::string new_nonce_url;
  std::string new_account_url;
  std::string new_order_url;
  std::string revoke_url;
  std::string key_change_url;
  std::string renewal_info_url;  // empty: no ARI
  std::string terms_url;         // meta.termsOfService
  std::vector<std::string> caa_identities;
  bool external_account_required = false;
};
Result<Directory> ParseDirectory(std::string_view json);

struct Identifier {
  std::string type = "dns";
  std::string value;
  friend bool operator==(const Identifier&, const Identifier&) = default;
};
inline Identifier DNS(std::string name) { return Identifier{"dns", std::move(name)}; }

// An error document of the authority (RFC 7807), with the answer it came in.
// Its text is "acme: <status> <type>: <detail>" (or the parts it has).
class ProblemError final : public ErrorImpl {
 public:
  std::string Message() const override;

  std::string type;  // "urn:ietf:params:acme:error:rateLimited", ...
  std::string detail;
  int status = 0;  // the HTTP status of the answer
  httpapi::Header header;
  std::vector<Identifier> subproblem_identifiers;
};
// A problem document; a body that is not one gives a ProblemError with only
// status and header, and detail set to the start of the body.
std::shared_ptr<ProblemError> ParseProblem(std::string_view json, int status, httpapi::Header header);
// The problem type suffix match ("badNonce", "accountDoesNotExist", ...).
bool IsProblem(const Error& err, std::string_view type_suffix);

// "acme: account does not exist": GetReg found no account for the key.
const Error& ErrNoAccount();
// "acme: account already exists": Register found the key registered.
const Error& ErrAccountAlreadyExists();

struct Account {
  std::string uri;  // the account URL ("kid")
  std::string status;
  std::vector<std::string> contact;
  std::string orders_url;
};

struct Challenge {
  std::string type;  // "dns-01", "tls-alpn-01", "http-01"
  std::string uri;
  std::string token;
  std::string status;
  std::string error;  // the problem's text when it failed
};
Result<Challenge> ParseChallenge(std::string_view json);

struct Authorization {
  std::string uri;
  std::string status;
  Identifier identifier;
  bool wildcard = false;
  Time expires;
  std::vector<Challenge> challenges;
};
Result<Authorization> ParseAuthorization(std::string_view json);

struct Order {
  std::string uri;  // from the answer's Location; empty when parsed alone
  std::string status;
  Time expires;
  std::vector<Identifier> identifiers;
  std::vector<std::string> authz_urls;
  std::string finalize_url;
  std::string cert_url;
  std::string replaces;
  std::string error;  // the problem's text of a failed order
};
Result<Order> ParseOrder(std::string_view json);

// The order did not become ready or valid ("acme: order <uri> is <status>").
class OrderError final : public ErrorImpl {
 public:
  std::string Message() const override;
  std::string uri;
  std::string status;
  std::string detail;
};

struct OrderOptions {
  // ARI: the certificate this order replaces (its CertID text); empty: none.
  std::string replaces;
};

struct RenewalInfo {
  Time suggested_start;
  Time suggested_end;
  std::string explanation_url;
  Duration retry_after{};  // 0: not given
};
Result<RenewalInfo> ParseRenewalInfo(std::string_view json);

// The ARI CertID of a certificate (RFC 9773): base64url of its authority key
// identifier, ".", base64url of its serial number's DER content octets.
Result<std::string> ARICertID(std::span<const uint8_t> leaf_der);

// The "Retry-After" header value as a wait: whole seconds, or an HTTP date
// less `now`. Absent, unreadable or past: nullopt.
std::optional<Duration> ParseRetryAfter(std::string_view value, Time now);

// base64url without padding (RFC 4648 section 5).
std::string Base64URL(std::span<const uint8_t> b);
std::string Base64URL(std::string_view s);

// The JWK thumbprint (RFC 7638) of the key's public part, base64url.
Result<std::string> JWKThumbprint(EVP_PKEY* key);
// A JWS in flattened JSON form over payload ("" for POST-as-GET), with the
// key as "jwk" when kid is empty. ES256 for P-256, RS256 for RSA.
Result<std::string> SignJWS(EVP_PKEY* key, std::string_view kid, std::string_view nonce, std::string_view url,
                            std::string_view payload);

// The DNS-01 TXT value for a token: base64url(SHA-256(key authorisation)).
Result<std::string> DNS01ChallengeRecord(EVP_PKEY* account_key, std::string_view token);

// A TLS-ALPN-01 challenge certificate: self-signed, a new P-256 key, the
// identifier as its only DNS name, and the critical acmeIdentifier extension
// holding SHA-256 of the key authorisation.
struct ChallengeCert {
  std::vector<uint8_t> cert_der;
  std::string cert_pem;
  std::string key_pem;  // SEC 1, "EC PRIVATE KEY"
};
Result<ChallengeCert> TLSALPN01ChallengeCert(EVP_PKEY* account_key, std::string_view token, std::string_view domain);

class Client {
 public:
  struct Options {
    Signer key;                 // required
    std::string directory_url;  // empty: kDefaultDirectoryURL()
    std::string user_agent;
    // Optional; by default one of the client's own with the trust above.
    std::shared_ptr<httpclient::Transport> transport;
    // How long WaitOrder waits between polls when the authority names no
    // Retry-After; also the cap on a named one.
    Duration poll_interval = kSecond;
    Duration max_poll_interval = 10 * kSecond;
  };
  explicit Client(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& DirectoryURL() const { return opts_.directory_url; }
  EVP_PKEY* Key() const { return opts_.key.get(); }

  // The directory, fetched once and kept.
  Result<Directory> Discover(const Context& ctx) HV_EXCLUDES(mu_);
  // The account of the key (onlyReturnExisting); ErrNoAccount when none.
  Result<Account> GetReg(const Context& ctx) HV_EXCLUDES(mu_);
  // Registers the key, agreeing to the terms of service, with the given
  // contact URIs ("mailto:..."). An already registered key fails with
  // ErrAccountAlreadyExists (the account is then known for "kid").
  Result<Account> Register(const Context& ctx, std::vector<std::string> contact) HV_EXCLUDES(mu_);
  Result<Order> AuthorizeOrder(const Context& ctx, const std::vector<Identifier>& ids, const OrderOptions& opts)
      HV_EXCLUDES(mu_);
  // POST-as-GET of an authorisation.
  Result<Authorization> GetAuthorization(const Context& ctx, const std::string& url) HV_EXCLUDES(mu_);
  // Tells the authority the challenge is ready to be checked.
  Result<Challenge> Accept(const Context& ctx, const Challenge& chal) HV_EXCLUDES(mu_);
  // Polls the order until it is ready or valid, honouring Retry-After
  // (capped), until ctx ends (its error). An invalid order is an OrderError.
  Result<Order> WaitOrder(const Context& ctx, const std::string& url) HV_EXCLUDES(mu_);
  // Finalises the order with a DER CSR, waits for it, and downloads the
  // whole chain (leaf first) as DER certificates.
  Result<std::vector<std::vector<uint8_t>>> CreateOrderCert(const Context& ctx, const std::string& finalize_url,
                                                            std::span<const uint8_t> csr_der) HV_EXCLUDES(mu_);
  // GET <renewalInfo>/<CertID> for a leaf; fails when the directory has no
  // renewalInfo URL.
  Result<RenewalInfo> GetRenewalInfo(const Context& ctx, std::span<const uint8_t> leaf_der) HV_EXCLUDES(mu_);

 private:
  struct Reply {
    int status = 0;
    httpapi::Header header;
    std::string body;
  };
  Result<Reply> Get(const Context& ctx, const std::string& url, bool head, bool keep_nonce);
  // A signed POST with nonce handling; statuses other than `ok` are errors.
  Result<Reply> Post(const Context& ctx, const std::string& url, std::string_view payload, bool use_jwk,
                     std::initializer_list<int> ok, std::string_view accept = {}) HV_EXCLUDES(mu_);
  Result<std::string> Nonce(const Context& ctx) HV_EXCLUDES(mu_);
  void KeepNonce(const httpapi::Header& h) HV_EXCLUDES(mu_);
  Result<Order> FetchOrder(const Context& ctx, const std::string& url, Duration* retry_after);
  Result<Account> AccountFrom(const Reply& r);
  std::string Kid() HV_EXCLUDES(mu_);

  Options opts_;
  std::shared_ptr<httpclient::Transport> transport_;
  Mutex mu_;
  std::optional<Directory> dir_ HV_GUARDED_BY(mu_);
  std::vector<std::string> nonces_ HV_GUARDED_BY(mu_);
  std::string kid_ HV_GUARDED_BY(mu_);
};

// The production directory of the public authority: the build setting
// HALVERN_ACME_DIRECTORY_URL.
const std::string& kDefaultDirectoryURL();

}  // namespace halvern::acme
