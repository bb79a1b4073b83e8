/*
 * Registers the node with the coordination server and turns the server's answer into new local
 * state. The login, logout and expiry calls fill a loginOpt and meet in `doLogin`, which snapshots
 * the shared state under `mu_`, works and sends without the lock, and takes it again to store an
 * accepted result. When the server asks for a new key, `doLoginOrRegen` runs `doLogin` a second
 * time, handing over the signature to renew. Network-lock work goes through a process-wide seam
 * with its own mutex, and refusals for load become a rateLimitError whose wait is kept within
 * bounds.
 */
#include <charconv>
#include <random>

#include "base/ascii.h"
#include "base/check.h"
#include "base/mutex.h"
#include "base/sprintf.h"
#include "control/controlclient/direct.h"
#include "control/controlclient/register.h"
#include "control/qv2021/client.h"
#include "net/httpapi/httpdate.h"
#include "qka/sig_sign.h"
#include "qka/wrapped_authkey.h"
#include "types/key/util.h"
#include "types/wire/json.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/vizerror/vizerror.h"

namespace halvern::controlclient {
namespace {

// Allocated once and not destroyed, so a thread still running at process exit can lock it.
Mutex& SeamMu() {
  static Mutex& mu = *new Mutex();
  return mu;
}
// The caller holds `SeamMu()`. The first call installs the default seam.
NetworkLockSeam& SeamLocked() {
  static NetworkLockSeam& s = *new NetworkLockSeam(defaultNetworkLockSeam());
  return s;
}

// At least 5 s and less than 10 s: the upper bound of the random part is one tick short of 5 s,
// and both ends of the distribution are inclusive. Each thread has its own generator, so no lock
// is needed.
Duration RandomFallbackWait() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> below(0, 5 * kSecond.count() - 1);
  return 5 * kSecond + Duration(below(rng));
}

// The auth key in a registration request, as debug logs show it.
std::string RedactedJSON(corvcfg::RegisterRequest req) {
  // `req` is a copy, so the request that is sent keeps its real key.
  if (req.Auth && !req.Auth->AuthKey.empty()) req.Auth->AuthKey = "<redacted>";
  Result<std::string> json = wire::Marshal(req);
  // A request that does not marshal yields the error's text in place of the JSON, so the dump
  // still says something.
  return json.ok() ? wire::Indent(*json, "\t") : json.error().Message();
}

template <typename T>
std::string IndentedJSON(const T& v) {
  Result<std::string> json = wire::Marshal(v);
  return json.ok() ? wire::Indent(*json, "\t") : json.error().Message();
}

}  // namespace

std::string rateLimitError::Message() const { return Sprintf("rate limited: %s (retry after %v)", msg, retryAfter); }

// Tries whole seconds first and a date second. A number too large for int64 fails the first step,
// is no date either, and so ends as zero.
Duration parseRetryAfter(std::string_view value, Time now) {
  int64_t secs = 0;
  const char* end = value.data() + value.size();
  auto [p, ec] = std::from_chars(value.data(), end, secs);
  // The number must fill the whole value: "120s" stops before the end, and " 120" fails at the
  // blank because from_chars skips no whitespace.
  if (!value.empty() && ec == std::errc() && p == end) {
    // Beyond a billion seconds the product would overflow; any such wait is
    // refused alike.
    constexpr int64_t kHuge = 1000000000;
    // One second more than the longest wait that `parseRateLimitError` accepts, so the caller
    // falls back to its random wait.
    if (secs > kHuge) return kHour + kSecond;
    if (secs < -kHuge) return -kSecond;
    return secs * kSecond;
  }
  Result<Time> t = httpapi::ParseHTTPDate(value);
  // A date before `now` gives a negative wait, which the caller replaces as well.
  if (t.ok()) return t->Sub(now);
  return Duration::zero();
}

rateLimitError parseRateLimitError(httpclient::Response& res, Time now) {
  Result<std::string> body = httpclient::ReadAll(*res.body, kMaxResponseBytes);
  // A body that cannot be read leaves the message empty; the refusal still counts as a rate limit.
  std::string msg = body.ok() ? std::string(ascii::TrimSpace(*body)) : std::string();
  Duration wait = parseRetryAfter(res.header.Get("Retry-After"), now);
  // Exactly one hour is kept: "3600" stays 1 h, while "3601" becomes a random wait.
  if (wait <= Duration::zero() || wait > kHour) wait = RandomFallbackWait();
  return rateLimitError(std::move(msg), wait);
}

namespace internal {
void dumpMapRequest(std::string_view json) {
  if (DevKnob().DumpNetMaps()) logger::StdLog(Sprintf("MapRequest: %s", json));
}
}  // namespace internal

// Runs on each way out of `doLogin`, early errors included, since the decoded key is a local
// there.
DecodedAuthKey::~DecodedAuthKey() { key::Wipe(priv); }

// Adapts the network lock's own types to the seam's plain bytes, so that registration handles no
// signature type itself.
NetworkLockSeam defaultNetworkLockSeam() {
  NetworkLockSeam s;
  s.DecodeWrappedAuthkey = [](std::string_view authkey, const logger::Logf& logf) {
    qka::WrappedAuthkey w = qka::DecodeWrappedAuthkey(authkey, logf);
    DecodedAuthKey d;
    d.authkey = std::move(w.authkey);
    d.wrapped = w.wrapped;
    d.malformed = w.malformed;
    // `sig` is dereferenced only for a wrapped key; for a plain one `sig` and `priv` stay empty.
    if (w.wrapped) {
      d.sig = w.sig->Serialize();
      d.priv = w.priv;
    }
    return d;
  };
  s.SignByCredential = [](const std::vector<uint8_t>& priv, const wire::Bytes& sig,
                          const key::NodePublic& node) -> Result<wire::Bytes> {
    qka::NodeKeySignature credential;
    // The credential crosses the seam serialized and is parsed again here; bytes that do not parse
    // fail the signing.
    if (Error err = credential.Unserialize(sig)) return err;
    return qka::SignByCredential(priv, credential, node);
  };
  s.ResignNKS = [](const key::NLPrivate& nl, const key::NodePublic& node,
                   const wire::Bytes& old_sig) -> Result<wire::Bytes> { return qka::ResignNKS(nl, node, old_sig); };
  return s;
}

NetworkLockSeam SetNetworkLockSeam(NetworkLockSeam s) {
  // Checked before the swap, so an incomplete seam does not replace a working one.
  HV_CHECK(s.DecodeWrappedAuthkey && s.SignByCredential && s.ResignNKS, "incomplete network-lock seam");
  MutexLock lk(SeamMu());
  // The old seam is moved out to the caller, who can install it again later.
  return std::exchange(SeamLocked(), std::move(s));
}

// Returns a copy: a registration already under way keeps its functions when another thread swaps
// the seam.
NetworkLockSeam networkLockSeam() {
  MutexLock lk(SeamMu());
  return SeamLocked();
}

Result<std::string> Direct::TryLogin(const Context& ctx, LoginFlags flags) {
  // Stops the process with the server's URL in the message; the other entry points meet the
  // shorter check in `doLogin`.
  if (panic_on_use_) Fatal(Sprintf("[unexpected] controlclient: TryLogin called on %s; tainted=%v", server_url_, true));
  logf_("[v1] direct.TryLogin(flags=%v)", flags);
  loginOpt opt;
  opt.Flags = flags;
  return doLoginOrRegen(ctx, std::move(opt));
}

// Follows up an earlier login that returned an auth URL. That login left its key in
// `trying_new_key_`; without one, `doLogin` fails before it sends the registration.
Result<std::string> Direct::WaitLoginURL(const Context& ctx, const std::string& url) {
  logf_("[v1] direct.WaitLoginURL");
  loginOpt opt;
  opt.URL = url;
  return doLoginOrRegen(ctx, std::move(opt));
}

Error Direct::TryLogout(const Context& ctx) {
  logf_("[v1] direct.TryLogout()");
  loginOpt opt;
  opt.Logout = true;
  // Calls `doLogin` directly, so a server that asks for regeneration does not cause a fresh key to
  // be registered during a logout.
  loginResult r = doLogin(ctx, opt);
  logf_("[v1] TryLogout control response: mustRegen=%v, newURL=%v, err=%v", r.mustRegen, r.newURL, r.err);
  MutexLock lk(mu_);
  // The identity is dropped whether or not the server could be told; the error is still returned.
  persist_ = persist::PersistView(persist::Persist{});
  return r.err;
}

// Registers the current key again with an explicit expiry. An expired key or a request to
// regenerate takes the same path as in a login.
Error Direct::SetExpirySooner(const Context& ctx, Time expiry) {
  logf_("[v1] direct.SetExpirySooner()");
  loginOpt opt;
  opt.Expiry = expiry;
  Result<std::string> url = doLoginOrRegen(ctx, std::move(opt));
  const Error err = url.ok() ? Error() : url.error();
  logf_("[v1] SetExpirySooner control response: newURL=%v, err=%v", url.ok() ? *url : std::string(), err);
  return err;
}

// Sends two registrations at most: `mustRegen` is not looked at after the second, so a server that
// keeps asking cannot cause a loop.
Result<std::string> Direct::doLoginOrRegen(const Context& ctx, loginOpt opt) {
  loginResult r = doLogin(ctx, opt);
  if (r.err || !r.mustRegen) {
    if (r.err) return r.err;
    return r.newURL;
  }
  opt.Regen = true;
  // Taken out of `r` before the next line overwrites it. It is empty when the server reported an
  // expired key instead of sending a signature.
  opt.OldNodeKeySignature = std::move(r.nks);
  r = doLogin(ctx, opt);
  if (r.err) return r.err;
  return r.newURL;
}

Direct::loginResult Direct::doLogin(const Context& ctx, const loginOpt& opt) {
  auto fail = [](Error err) {
    loginResult r;
    r.err = std::move(err);
    return r;
  };
  if (panic_on_use_) Fatal("tainted client");

  const NetworkLockSeam seam = networkLockSeam();
  persist::Persist persist;
  key::NodePrivate trying_new_key;
  key::MachinePublic server_key, server_noise_key;
  std::string auth_key;
  corvcfg::Hostinfo hi;
  bool expired = false;
  {
    // Everything needed from shared state is copied here, and the lock is released before
    // callbacks and network calls, so a slow server does not block other users of `mu_`.
    MutexLock lk(mu_);
    persist = *persist_;
    trying_new_key = trying_new_key_;
    server_key = server_legacy_key_;
    server_noise_key = server_noise_key_;
    auth_key = auth_key_;
    hi = hostInfoLocked();
    // A zero `expiry_` means none is known and does not count as expired.
    expired = !expiry_.IsZero() && expiry_.Before(clock_->Now());
  }
  const std::string backend_log_id = hi.BackendLogID;
  // Decoded outside mu_: a malformed key is logged.
  const DecodedAuthKey auth = seam.DecodeWrappedAuthkey(auth_key, logf_);
  // Comes before any request, so no part of the malformed key leaves the node; this holds for a
  // logout too.
  if (auth.malformed) return fail(Error::New("auth key holds a network-lock credential that does not decode"));

  Result<key::MachinePrivate> machine_priv = get_machine_priv_key_();
  if (!machine_priv.ok()) return fail(Errorf("getMachinePrivKey: %w", machine_priv.error()));
  if (machine_priv->IsZero()) return fail(Error::New("getMachinePrivKey returned zero key"));
  const key::MachinePublic machine_pub = machine_priv->Public();

  // A logout ignores expiry and flags, because it must name the existing key.
  bool regen = opt.Regen;
  if (opt.Logout) {
    logf_("logging out...");
  } else {
    if (expired) {
      logf_("Old key expired -> regen=true");
      regen = true;
    }
    if (opt.Flags & LoginInteractive) {
      logf_("LoginInteractive -> regen=true");
      regen = true;
    }
  }
  logf_("doLogin(regen=%v, hasUrl=%v)", regen, !opt.URL.empty());

  if (server_key.IsZero()) {
    if (Error err = fetchServerKeys(ctx)) return fail(err);
    // The fetch stores the keys in the object, so the local copies taken earlier are read again.
    std::tie(server_key, server_noise_key) = serverKeys();
    logf_("control server key from %s: qv2021=%s, legacy=%v", server_url_, server_noise_key.ShortString(),
          server_key.ShortString());
    httpc_->CloseIdleConnections();
  }
  if (server_noise_key.IsZero()) return fail(Error::New("control server is too old; no noise key"));

  // The order decides: logout uses the persisted key; a follow-up uses the pending key even when
  // `regen` is set, as the auth URL was issued for it; only then does `regen` or a missing key
  // create a new one.
  key::NodePrivate try_key;
  if (opt.Logout) {
    try_key = persist.PrivateNodeKey;
  } else if (!opt.URL.empty()) {
    try_key = trying_new_key;
  } else if (regen || persist.PrivateNodeKey.IsZero()) {
    logf_("Generating a new nodekey.");
    // Changes the local copy only. A failed attempt leaves `persist_` as it was, so a retry again
    // starts from the last accepted key.
    persist.OldPrivateNodeKey = persist.PrivateNodeKey;
    try_key = key::NewNode();
  } else {
    try_key = persist.PrivateNodeKey;
  }
  const key::NodePublic old_node_key =
      persist.OldPrivateNodeKey.IsZero() ? key::NodePublic() : persist.OldPrivateNodeKey.Public();
  // Kept with the rest of `persist` once the server answers, so later registrations present the
  // same lock key.
  if (persist.NetworkLockKey.IsZero()) persist.NetworkLockKey = key::NewNLPrivate();

  // An error, not a process stop: a caller's mistake must not take the
  // application down.
  if (try_key.IsZero()) {
    if (opt.Logout) return fail(Error::New("no nodekey to log out"));
    return fail(Error::New("tryingNewKey is empty, give up"));
  }
  const key::NodePublic node_key = try_key.Public();

  wire::Bytes nks;
  // Renewing an old signature takes precedence over a wrapped key's credential. If renewal fails,
  // the request goes out unsigned; a failed credential signature ends the login instead.
  if (!old_node_key.IsZero() && !opt.OldNodeKeySignature.empty()) {
    Result<wire::Bytes> resigned = seam.ResignNKS(persist.NetworkLockKey, node_key, opt.OldNodeKeySignature);
    if (resigned.ok()) {
      nks = std::move(*resigned);
    } else {
      logf_("Failed re-signing node-key signature: %v", resigned.error());
    }
  } else if (auth.wrapped) {
    Result<wire::Bytes> signed_nks = seam.SignByCredential(auth.priv, auth.sig, node_key);
    if (!signed_nks.ok()) return fail(signed_nks.error());
    nks = std::move(*signed_nks);
  }

  if (backend_log_id.empty()) return fail(Error::New("hostinfo: BackendLogID missing"));

  Result<std::string> corvnet = polc_->GetString(pkey::Key("Corvnet"), "");
  // A policy that cannot be read is not fatal; the field is left at its default.
  if (!corvnet.ok()) logf_("unable to provide Corvnet field in register request. err: %v", corvnet.error());

  const Time now = clock_->Now();
  corvcfg::RegisterRequest req;
  req.Version = corvcfg::CapabilityVersion(1);
  req.NodeKey = node_key;
  req.OldNodeKey = old_node_key;
  req.NLKey = persist.NetworkLockKey.Public();
  req.Hostinfo = std::move(hi);
  req.Followup = opt.URL;
  // Rounded to the nearest second: 10.4 s becomes 10, 10.5 s becomes 11.
  req.Timestamp = Time::Unix(now.Unix() + (now.Nanosecond() >= 500000000 ? 1 : 0), 0);
  req.Ephemeral = (opt.Flags & LoginEphemeral) != 0;
  req.NodeKeySignature = nks;
  if (corvnet.ok()) req.Corvnet = *corvnet;
  if (opt.Logout) {
    // Two minutes and three seconds after the 1970 epoch, so long past that the key is expired at
    // once.
    req.Expiry = Time::Unix(123, 0);
  } else if (opt.Expiry) {
    req.Expiry = *opt.Expiry;
  }
  if (!auth.authkey.empty()) {
    req.Auth = corvcfg::RegisterResponseAuth{};
    req.Auth->AuthKey = auth.authkey;
  }
  logf_("RegisterReq: onode=%v node=%v fup=%v nks=%v", old_node_key.ShortString(), node_key.ShortString(),
        !opt.URL.empty(), !nks.empty());

  Error sign_err = signRegisterRequest(*polc_, req, server_url_, server_key, machine_pub, open_identity_store_);
  // Signing is optional here. The fields that belong to a signature are cleared together so that
  // none is sent half filled, and the two errors that mean no certificate is set up are not
  // logged.
  if (sign_err) {
    req.SignatureType = corvcfg::SignatureNone;
    req.Timestamp.reset();
    req.DeviceCert.clear();
    req.Signature.clear();
    if (!Is(sign_err, errCertificateNotConfigured()) && !Is(sign_err, errNoCertStore())) {
      logf_("RegisterReq sign error: %v", sign_err);
    }
  }
  if (DevKnob().DumpRegister()) logf_("RegisterRequest: %s", RedactedJSON(req));
  // Set after signing and dumping, so the debug dump shows version 1 while the server receives the
  // real one.
  req.Version = corvcfg::ProtocolCapabilityVersion;

  Result<std::shared_ptr<NoiseClient>> nc = getNoiseClient();
  if (!nc.ok()) return fail(Errorf("getNoiseClient: %w", nc.error()));

  std::string url = server_url_;
  if (size_t at = url.find("http:"); at != std::string::npos) url.replace(at, 5, "https:");
  url += "/machine/register";
  Result<std::string> body = encode(req);
  if (!body.ok()) return fail(Errorf("register request: %w", body.error()));
  Result<httpclient::Request> hreq = httpclient::NewRequest(ctx, "POST", url);
  if (!hreq.ok()) return fail(Errorf("register request: %w", hreq.error()));
  hreq->header.Set("Content-Type", "application/json");
  // Old key before new: the values keep this order on the wire.
  qv2021::AddLBHeader(*hreq, old_node_key);
  qv2021::AddLBHeader(*hreq, node_key);
  // Read before the body is moved out on the next line.
  hreq->content_length = static_cast<int64_t>(body->size());
  hreq->body = httpclient::StringBody(std::move(*body));
  Result<httpclient::Response> res = (*nc)->Do(std::move(*hreq));
  if (!res.ok()) return fail(Errorf("register request: %w", res.error()));

  // A 429 counts with or without a wait; a 503 counts only with "Retry-After" and is otherwise an
  // ordinary HTTP error below.
  if (res->status_code == 429 || (res->status_code == 503 && !res->header.Get("Retry-After").empty())) {
    rateLimitError rle = parseRateLimitError(*res, clock_->Now());
    const std::string text = Sprintf("node registration rate limited; will retry after %v", rle.retryAfter);
    return fail(vizerror::WrapWithMessage(MakeError<rateLimitError>(std::move(rle)), text));
  }
  if (res->status_code != 200) {
    Result<std::string> text = httpclient::ReadAll(*res->body, kMaxResponseBytes);
    const std::string msg = text.ok() ? std::string(ascii::TrimSpace(*text)) : text.error().Message();
    return fail(Errorf("register request: http %d: %.200s", res->status_code, msg));
  }
  corvcfg::RegisterResponse resp;
  if (Error err = decode(*res, &resp)) {
    logf_("error decoding RegisterResponse with server key %s and machine key %s: %v", server_key.String(),
          machine_pub.String(), err);
    return fail(Errorf("register request: %v", err));
  }
  if (DevKnob().DumpRegister()) logf_("RegisterResponse: %s", IndentedJSON(resp));
  logf_("RegisterReq: got response; nodeKeyExpired=%v, machineAuthorized=%v; authURL=%v", resp.NodeKeyExpired,
        resp.MachineAuthorized, !resp.AuthURL.empty());

  // An error text wins over everything else in the answer, and it is made visible to the user.
  if (!resp.Error.empty()) return fail(vizerror::New(resp.Error));
  // Returns before the state is stored: this attempt's key is dropped and the signature goes back
  // to be renewed for the next one.
  if (!resp.NodeKeySignature.empty()) {
    loginResult r;
    r.mustRegen = true;
    r.nks = resp.NodeKeySignature;
    return r;
  }
  if (resp.NodeKeyExpired) {
    loginResult r;
    r.mustRegen = true;
    // Regenerating again would not help, so this is an error. On the second attempt `regen` is
    // set, which also ends a server that reports expiry twice.
    if (regen) {
      r.err = Errorf("weird: regen=true but server says NodeKeyExpired: %v", node_key.String());
      return r;
    }
    logf_("server reports new node key %v has expired", node_key.ShortString());
    return r;
  }
  persist.UserProfile.ID = resp.User.ID;
  persist.UserProfile.LoginName = resp.Login.LoginName;
  persist.UserProfile.DisplayName = resp.Login.DisplayName;
  persist.UserProfile.ProfilePicURL = resp.Login.ProfilePicURL;
  if (!resp.AuthURL.empty()) {
    logf_("AuthURL is %v", resp.AuthURL);
  } else {
    logf_("[v1] No AuthURL");
  }
  {
    // With an auth URL the new key is only pending and waits for the follow-up, while the lock
    // key, old node key and profile are stored already, so that the follow-up repeats them.
    MutexLock lk(mu_);
    if (resp.AuthURL.empty()) {
      persist.PrivateNodeKey = try_key;
    } else {
      trying_new_key_ = try_key;
    }
    persist_ = persist::PersistView(std::move(persist));
  }
  // The answer has been stored by now: a caller that gave up gets an error, but the accepted key
  // is not lost.
  if (Error err = ctx.Err()) {
    loginResult r;
    r.mustRegen = regen;
    r.err = err;
    return r;
  }
  loginResult r;
  r.newURL = resp.AuthURL;
  return r;
}

}  // namespace halvern::controlclient
