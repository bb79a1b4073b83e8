// Browser sessions, the identity check and the viewer's capabilities.
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include "base/sprintf.h"
#include "client/web/web.h"
#include "corvcfg/ids.h"
#include "types/wire/record.h"

namespace halvern::web {

namespace {

// Decides who a browser request comes from and what it may change. getSession resolves the request
// to a node, a user and the session named by its cookie, stopping at the first test that fails.
// newSession stores a session under a random ID, and awaitUserAuth later swaps in an authenticated
// copy. toPeerCapabilities works apart from sessions, from the status and whois answers alone.
// Requests share the session map, which this code reaches through loadSession, storeSession and
// deleteSession, each taking sessionsMu_ itself.
const Error& sessionError(const char* text) { return *new Error(Error::New(text)); }

std::string base64URLNoPad(const uint8_t* b, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Testing i + 2 < n rather than i < n - 2 keeps the unsigned arithmetic from wrapping when n is
  // 0 or 1. A lone last byte gives two characters: 0xFF becomes 0xFF0000, whose top 6-bit groups
  // are 63 and 48, so "_w".
  for (; i + 2 < n; i += 3) {
    const uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t(b[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

bool nodeTagged(const corvcfg::Node& n) { return n.Tags && !n.Tags->empty(); }

}  // namespace

// The static is initialised once even under concurrent first calls, and the heap object behind it
// is not freed, so the reference stays valid until the process ends.
const Error& errNoSession() {
  static const Error& e = sessionError("no-browser-session");
  return e;
}
const Error& errNotUsingCorvane() {
  static const Error& e = sessionError("not-using-corvane");
  return e;
}
const Error& errTaggedRemoteSource() {
  static const Error& e = sessionError("tagged-remote-source");
  return e;
}
const Error& errTaggedLocalSource() {
  static const Error& e = sessionError("tagged-local-source");
  return e;
}
const Error& errNotOwner() {
  static const Error& e = sessionError("not-owner");
  return e;
}

constexpr auto kCapRuleFields = wire::Fields(HV_WIRE_FIELD_AS(capRule, CanEdit, "canEdit", wire::kOmitEmpty));
HV_WIRE_DEFINE(capRule, kCapRuleFields)

bool peerCapabilities::canEdit(std::string_view feature) const {
  // An entry counts only when its value is true: with "*" false and "ssh" true, "ssh" passes and
  // "subnets" does not.
  if (auto it = caps.find("*"); it != caps.end() && it->second) return true;
  auto it = caps.find(std::string(feature));
  return it != caps.end() && it->second;
}

bool peerCapabilities::isEmpty() const {
  return std::none_of(caps.begin(), caps.end(), [](const auto& kv) { return kv.second; });
}

// Missing input and a tagged source both give an empty set, not an error; only an unreadable grant
// is an error.
Result<peerCapabilities> toPeerCapabilities(const ipnstate::Status* status, const apitype::WhoIsResponse* whois) {
  peerCapabilities caps;
  if (status == nullptr || whois == nullptr || !whois->Node || !status->Self) return caps;
  if (nodeTagged(*whois->Node)) return caps;
  if (!status->Self->IsTagged()) {
    // On an untagged device the owner gets everything and other users get nothing; CapMap is read
    // only when the device itself is tagged.
    if (whois->Node->User == status->Self->UserID) caps.caps["*"] = true;
    return caps;
  }
  Result<wire::List<capRule>> rules =
      corvcfg::UnmarshalCapJSON<capRule>(whois->CapMap, corvcfg::peercap::Cap(PeerCapabilityWebUI()));
  if (!rules.ok()) return Errorf("failed to unmarshal capability: %v", rules.error());
  static const char* const kValid[] = {"*", "ssh", "subnets", "exitnodes", "account"};
  if (*rules) {
    for (const capRule& rule : **rules) {
      if (!rule.CanEdit) continue;
      for (std::string c : *rule.CanEdit) {
        // Keys are stored in lower case, so "SSH" is kept as "ssh" and canEdit must be asked in
        // lower case. The unsigned char parameter matters because tolower is undefined for
        // negative values. Rules only add, so a later one can't take a feature away.
        std::transform(c.begin(), c.end(), c.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (std::find(std::begin(kValid), std::end(kValid), c) != std::end(kValid)) caps.caps[c] = true;
      }
    }
  }
  return caps;
}

// The first cookie with exactly this name wins. An absent cookie and an empty one both return "",
// so callers can't tell them apart.
std::string cookieValue(const httpapi::Request& r, std::string_view name) {
  for (const std::string& line : r.header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      // Only the first '=' separates name from value, so "qtoken=ab==" yields "ab==".
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return "";
}

Server::sessionLookup Server::getSession(const httpapi::Request& r) {
  sessionLookup out;
  Result<apitype::WhoIsResponse> who = lc_->WhoIs(r.ctx, r.remote_addr);
  Result<ipnstate::Status> st = lc_->status(r.ctx, "?peers=false");
  // Both answers are kept before any test, so a caller can still use them when err is set.
  if (who.ok()) out.whois = std::move(*who);
  if (st.ok()) out.status = std::move(*st);
  if (!who.ok() || !out.whois->Node) {
    out.err = errNotUsingCorvane();
    return out;
  }
  if (!st.ok()) {
    out.err = st.error();
    return out;
  }
  if (!out.status->Self) {
    out.err = Error::New("missing self node in corvane status");
    return out;
  }
  const corvcfg::Node& src = *out.whois->Node;
  if (nodeTagged(src)) {
    out.err = src.StableID == out.status->Self->ID ? errTaggedLocalSource() : errTaggedRemoteSource();
    return out;
  }
  // A tagged device has no single owner to compare with, so any untagged user's node goes on to
  // the cookie test.
  if (!out.status->Self->IsTagged() && src.User != out.status->Self->UserID) {
    out.err = errNotOwner();
    return out;
  }
  const std::string id = cookieValue(r, kSessionCookieName);
  if (id.empty()) {
    out.err = errNoSession();
    return out;
  }
  SessionPtr s = loadSession(id);
  // The session is bound to the node and user it was made for; the same cookie sent from another
  // node counts as no session.
  if (!s || s->SrcNode != src.ID || s->SrcUser != src.User) {
    out.err = errNoSession();
    return out;
  }
  if (s->isExpired(timeNow_())) {
    deleteSession(id);
    out.err = errNoSession();
    return out;
  }
  // The session may still be awaiting its identity check, as authorization is not tested here.
  out.session = std::move(s);
  return out;
}

Result<std::string> Server::newSessionID() {
  for (int i = 0; i < 5; ++i) {
    uint8_t b[16];
    if (RAND_bytes(b, sizeof b) != 1) return Error::New("reading random bytes failed");
    // Sixteen bytes encode to 22 characters: five groups of three give 20, and the last byte gives
    // two.
    std::string id = "qv-web-" + base64URLNoPad(b, sizeof b);
    if (!loadSession(id)) return id;
  }
  return Error::New("too many collisions generating new session; please refresh page");
}

// src.Node must be set, as it is read without a test; getSession reports errNotUsingCorvane when
// it is not.
Result<SessionPtr> Server::newSession(const Context& ctx, const apitype::WhoIsResponse& src) {
  Result<std::string> id = newSessionID();
  if (!id.ok()) return id.error();
  auto s = std::make_shared<browserSession>();
  s->ID = *id;
  s->SrcNode = src.Node->ID;
  s->SrcUser = src.Node->User;
  s->Created = timeNow_();
  // Every session is confirmed by the coordination server, whichever it is.
  Result<WebClientAuthResponse> a =
      newAuthURL_ ? newAuthURL_(ctx, s->SrcNode) : Result<WebClientAuthResponse>(MakeError<CheckNotSupportedError>(""));
  if (a.ok()) {
    s->AuthID = a->ID;
    s->AuthURL = a->URL;
    s->PendingAuth = true;
  } else if (As<CheckNotSupportedError>(a.error())) {
    // The session is stored without an AuthID or PendingAuth, and awaitUserAuth answers it with
    // errCheckNotSupported. Any other failure stores nothing.
    s->CheckUnsupported = true;
  } else {
    return a.error();
  }
  SessionPtr stored = std::move(s);
  storeSession(stored);
  return stored;
}

const Error& errCheckNotSupported() {
  static const Error& e = sessionError("identity check not supported by coordination server");
  return e;
}

// An empty error does not by itself mean the user is authorized: a reply without Complete leaves
// session as it was.
Error Server::awaitUserAuth(const Context& ctx, SessionPtr& session) {
  if (session->isAuthorized(timeNow_())) return Error();
  if (session->CheckUnsupported || !waitAuthURL_) return errCheckNotSupported();
  Result<WebClientAuthResponse> a = waitAuthURL_(ctx, session->AuthID, session->SrcNode);
  if (!a.ok()) {
    // A cancelled wait keeps the session, so a later call can wait again on the same AuthID; any
    // other failure drops it.
    if (!Is(a.error(), ErrContextCanceled())) deleteSession(session->ID);
    return a.error();
  }
  if (a->Complete) {
    // Other requests may hold the stored object through their own pointers, so the change goes
    // into a copy that replaces it in the map.
    auto next = std::make_shared<browserSession>(*session);
    next->Authenticated = true;
    next->PendingAuth = false;
    session = next;
    storeSession(std::move(next));
  }
  return Error();
}

SessionPtr Server::loadSession(const std::string& id) {
  MutexLock l(sessionsMu_);
  auto it = browserSessions_.find(id);
  return it == browserSessions_.end() ? nullptr : it->second;
}

void Server::storeSession(SessionPtr s) {
  const Time now = timeNow_();
  MutexLock l(sessionsMu_);
  // Replacing a session under its own ID doesn't grow the map, so nothing needs to be evicted for
  // it.
  if (browserSessions_.size() >= kMaxSessions && !browserSessions_.contains(s->ID)) {
    auto victim = browserSessions_.end();
    bool victimSoft = false;
    for (auto it = browserSessions_.begin(); it != browserSessions_.end(); ++it) {
      const bool soft = it->second->isExpired(now) || it->second->PendingAuth;
      // Expired and pending sessions go before the rest, and the oldest goes first within each
      // group. With a confirmed session created at 1, an expired one at 3 and a pending one at 5,
      // the one from 3 is evicted.
      if (victim == browserSessions_.end() || (soft && !victimSoft) ||
          (soft == victimSoft && it->second->Created.Before(victim->second->Created))) {
        victim = it;
        victimSoft = soft;
      }
    }
    if (victim != browserSessions_.end()) browserSessions_.erase(victim);
  }
  // std::move is only a cast here, so s->ID is still readable for the key; the pointer moves in
  // the assignment itself.
  browserSessions_[s->ID] = std::move(s);
}

void Server::deleteSession(const std::string& id) {
  MutexLock l(sessionsMu_);
  browserSessions_.erase(id);
}

}  // namespace halvern::web
