// The network-lock routes ("qka/..."): thin handlers over the backend's lock
// operations. Checks run permission, method, body, operation, in that order.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sprintf.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapi_internal.h"
#include "net/netio/conn.h"
#include "qka/aum.h"
#include "qka/authority.h"
#include "qka/key.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/wire/codec.h"
#include "types/wire/record.h"

namespace halvern::localapi {

namespace {

using httpapi::ResponseWriter;
using Req = httpapi::Request;

// JSON bodies without a limit of their own get the package's usual cap.
constexpr size_t kQKAMaxJSONBody = 4 << 20;
// The limits are inclusive: qkaReadBody accepts a body of exactly this many bytes. Going over this
// one or the next is answered with 400, not 413.
constexpr size_t kQKAWrapMaxBody = 12288;
constexpr size_t kQKAAffectedSigsMaxBody = 2048;
// Secrets and updates: a longer body is refused rather than cut, so nothing
// truncated is ever acted on.
constexpr size_t kQKARawMaxBody = 1048576;
// Used when the limit parameter is absent or empty.
constexpr int kQKADefaultLogLimit = 50;

// A trusted key as callers send it.
struct qkaKeyJSON {
  uint8_t Kind = 0;
  uint64_t Votes = 0;
  wire::Bytes Public;
  // May be null or left out; qkaKeys then leaves the key's own default metadata in place.
  wire::Map<std::string, std::string> Meta;
};
// This list ties the members to their JSON form. A member added to the struct needs an entry here
// as well, and the same holds for the other field lists below.
constexpr auto kQKAKeyJSONFields = wire::Fields(  //
    HV_WIRE_FIELD(qkaKeyJSON, Kind),              //
    HV_WIRE_FIELD(qkaKeyJSON, Votes),             //
    HV_WIRE_FIELD(qkaKeyJSON, Public),            //
    HV_WIRE_FIELD(qkaKeyJSON, Meta));
HV_WIRE_DEFINE(qkaKeyJSON, kQKAKeyJSONFields)

struct qkaInitRequest {
  // A null or missing list is accepted here and for DisablementValues. Both are turned into empty
  // vectors before the backend is called.
  wire::List<qkaKeyJSON> Keys;
  wire::List<wire::Bytes> DisablementValues;
  wire::Bytes SupportDisablement;
};
constexpr auto kQKAInitRequestFields = wire::Fields(      //
    HV_WIRE_FIELD(qkaInitRequest, Keys),                  //
    HV_WIRE_FIELD(qkaInitRequest, DisablementValues),     //
    HV_WIRE_FIELD(qkaInitRequest, SupportDisablement));
HV_WIRE_DEFINE(qkaInitRequest, kQKAInitRequestFields)

struct qkaSignRequest {
  key::NodePublic NodeKey;
  wire::Bytes RotationPublic;
};
constexpr auto kQKASignRequestFields = wire::Fields(  //
    HV_WIRE_FIELD(qkaSignRequest, NodeKey),           //
    HV_WIRE_FIELD(qkaSignRequest, RotationPublic));
HV_WIRE_DEFINE(qkaSignRequest, kQKASignRequestFields)

struct qkaModifyRequest {
  // Either list may be left out, so a request can add keys, remove keys or do both in one backend
  // call.
  wire::List<qkaKeyJSON> AddKeys;
  wire::List<qkaKeyJSON> RemoveKeys;
};
constexpr auto kQKAModifyRequestFields = wire::Fields(  //
    HV_WIRE_FIELD(qkaModifyRequest, AddKeys),           //
    HV_WIRE_FIELD(qkaModifyRequest, RemoveKeys));
HV_WIRE_DEFINE(qkaModifyRequest, kQKAModifyRequestFields)

struct qkaWrapRequest {
  std::string QVKey;
  // Kept as text instead of a decoded key type, so the handler can parse it separately and wipe
  // the string when it returns.
  std::string QKAKey;
};
constexpr auto kQKAWrapRequestFields = wire::Fields(  //
    HV_WIRE_FIELD(qkaWrapRequest, QVKey),             //
    HV_WIRE_FIELD(qkaWrapRequest, QKAKey));
HV_WIRE_DEFINE(qkaWrapRequest, kQKAWrapRequestFields)

struct qkaVerifyRequest {
  std::string URL;
};
constexpr auto kQKAVerifyRequestFields = wire::Fields(HV_WIRE_FIELD(qkaVerifyRequest, URL));
HV_WIRE_DEFINE(qkaVerifyRequest, kQKAVerifyRequestFields)

struct qkaRecoveryRequest {
  wire::List<wire::Bytes> Keys;
  // Empty means that no fork point was given, and the handler then passes a default-constructed
  // hash.
  std::string ForkFrom;
};
constexpr auto kQKARecoveryRequestFields = wire::Fields(  //
    HV_WIRE_FIELD(qkaRecoveryRequest, Keys),              //
    HV_WIRE_FIELD(qkaRecoveryRequest, ForkFrom));
HV_WIRE_DEFINE(qkaRecoveryRequest, kQKARecoveryRequestFields)

struct qkaDeeplinkResult {
  // Filled member by member from the backend's result in serveQKAVerifyDeeplink. A new member has
  // to be added to this struct, to the field list and to that copy before callers can see it.
  bool IsValid = false;
  std::string Error;
  uint8_t Version = 0;
  std::string NodeKey;
  std::string QLPub;
  std::string DeviceName;
  std::string OSName;
  std::string EmailAddress;
};
constexpr auto kQKADeeplinkResultFields = wire::Fields(  //
    HV_WIRE_FIELD(qkaDeeplinkResult, IsValid),           //
    HV_WIRE_FIELD(qkaDeeplinkResult, Error),             //
    HV_WIRE_FIELD(qkaDeeplinkResult, Version),           //
    HV_WIRE_FIELD(qkaDeeplinkResult, NodeKey),           //
    HV_WIRE_FIELD(qkaDeeplinkResult, QLPub),             //
    HV_WIRE_FIELD(qkaDeeplinkResult, DeviceName),        //
    HV_WIRE_FIELD(qkaDeeplinkResult, OSName),            //
    HV_WIRE_FIELD(qkaDeeplinkResult, EmailAddress));
HV_WIRE_DEFINE(qkaDeeplinkResult, kQKADeeplinkResultFields)

void qkaWipe(std::string& s) {
  // An ordinary memset on memory about to be freed may be removed by the compiler, while
  // explicit_bzero is kept. It has to run before clear, which sets the size to zero.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// Wipes the held text when it goes.
struct qkaWipeOnExit {
  // Holds a reference, so the guard must be declared after its string. Destructors run in reverse
  // order, and the wipe then happens while the string still exists.
  std::string& s;
  ~qkaWipeOnExit() { qkaWipe(s); }
};

// An overlong body is kept apart from a failed read so that qkaReadRaw can answer 413. The other
// callers treat both as a bad request.
enum class qkaBodyStatus { kOK, kTooLarge, kFailed };

// Reads the body into *out, refusing one longer than limit. For secrets the
// buffer is sized up front so no copy is left behind by a reallocation.
qkaBodyStatus qkaReadBody(const Req& r, size_t limit, std::string* out, bool secret = false) {
  uint8_t buf[4096];
  // The size check follows the append, so the text can exceed the limit by at most one buffer. For
  // the wrap route that is 12288 + 4096 = 16384 bytes, and reserving them all means the string
  // never has to move.
  if (secret) out->reserve(limit + sizeof(buf));
  qkaBodyStatus st = qkaBodyStatus::kOK;
  for (;;) {
    Result<size_t> n = r.body->Read(buf);
    if (!n.ok()) {
      // The end of the stream is the normal way out. Any other error fails the whole read, even if
      // some bytes have already arrived.
      if (!Is(n.error(), netio::ErrEOF())) st = qkaBodyStatus::kFailed;
      break;
    }
    out->append(reinterpret_cast<const char*>(buf), *n);
    // With a limit of 2048, a body of 2048 bytes passes and one of 2049 stops here with the rest
    // unread. The text in *out is then incomplete, so callers must look at the status before using
    // it.
    if (out->size() > limit) {
      st = qkaBodyStatus::kTooLarge;
      break;
    }
  }
  // The loop leaves by break and not by return, so this wipe of the stack copy is reached on
  // success, on failure and on an overlong body alike.
  if (secret) explicit_bzero(buf, sizeof(buf));
  return st;
}

// Decodes the first JSON value of body into *v; what follows it is ignored.
template <typename T>
bool qkaDecodeJSON(std::string_view body, T* v) {
  wire::Reader rd(body);
  // Some members may already be filled when decoding fails, so *v is only meaningful if the
  // function returns true.
  wire::Decode(rd, v);
  return rd.ok();
}

// Reads and decodes a JSON body; on failure answers 400 msg.
template <typename T>
bool qkaReadJSON(const Req& r, ResponseWriter& w, size_t limit, std::string_view msg, T* v) {
  std::string body;
  const qkaBodyStatus st = qkaReadBody(r, limit, &body);
  // Decoding is tried only after a complete read, so a cut body is never interpreted. A read
  // failure, an overlong body and bad JSON all end in the same answer.
  if (st == qkaBodyStatus::kOK && qkaDecodeJSON(body, v)) return true;
  httpapi::Error(w, msg, 400);
  return false;
}

template <typename T>
void qkaWriteJSON(ResponseWriter& w, const T& v) {
  // The value is encoded before the status line goes out. Once 200 had been written, an encoding
  // failure could no longer be reported as 500.
  Result<std::string> js = wire::Marshal(v);
  if (!js.ok()) return httpapi::Error(w, "JSON encoding error", 500);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(IndentTabs(*js) + "\n");
}

// Sends the update in its serialized binary form, the same form qkaReadAUM accepts. The answer of
// the generate route can therefore be posted unchanged to the cosign route, and that answer to the
// submit route.
void qkaWriteAUM(ResponseWriter& w, const qka::AUM& aum) {
  const std::vector<uint8_t> raw = aum.Serialize();
  w.Header().Set("Content-Type", "application/octet-stream");
  w.WriteHeader(200);
  // The view carries an explicit length, so zero bytes inside the update are sent too. It points
  // into raw, which lives until the function returns.
  w.Write(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// Converts the JSON keys into the backend's type in the same order, one for one. A null list gives
// an empty vector, which is the same as sending no keys.
std::vector<qka::Key> qkaKeys(const wire::List<qkaKeyJSON>& in) {
  std::vector<qka::Key> out;
  if (!in) return out;
  out.reserve(in->size());
  for (const qkaKeyJSON& k : *in) {
    qka::Key key;
    key.Kind = static_cast<qka::KeyKind>(k.Kind);
    key.Votes = k.Votes;
    key.Public = k.Public;
    if (k.Meta) key.Meta = *k.Meta;
    out.push_back(std::move(key));
  }
  return out;
}

template <typename T>
std::vector<T> qkaListOrEmpty(const wire::List<T>& l) {
  return l ? *l : std::vector<T>();
}

// Go's strconv.Atoi on 64 bits, with its error texts; a count beyond int
// asks for the whole log all the same.
Result<int> qkaAtoi(const std::string& s) {
  std::string_view digits = s;
  // The sign is removed only for the digit check. An empty string, a lone "-" and "5x" all fail
  // it, and everything that passes has at least one character, which the access to s[0] below
  // needs.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Errorf("strconv.Atoi: parsing %q: invalid syntax", s);
  }
  int64_t v = 0;
  // from_chars understands a leading minus but not a plus, so the plus is stepped over: "+5" is
  // parsed from the 5, while "-5" is parsed whole.
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  const auto [p, ec] = std::from_chars(begin, s.data() + s.size(), v);
  // The syntax has been checked by now, so what is left to fail is the range. For example,
  // 99999999999999999999 does not fit in 64 bits.
  if (ec != std::errc() || p != s.data() + s.size()) {
    return Errorf("strconv.Atoi: parsing %q: value out of range", s);
  }
  // A value that fits 64 bits but not int is pulled to the nearest end: with a 32-bit int,
  // 3000000000 becomes 2147483647. Negative values keep their sign.
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Answers 405 itself, so the caller just returns on false. The message knows two methods: any
// value other than GET is reported as "use POST".
bool qkaWantMethod(const Req& r, ResponseWriter& w, std::string_view method) {
  if (r.method == method) return true;
  httpapi::Error(w, method == "GET" ? "use GET" : "use POST", 405);
  return false;
}

// Read permission is enough here, as it is for the log, affected-sigs and verify-deeplink routes.
// The remaining routes ask for write permission.
void serveQKAStatus(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitRead) return httpapi::Error(w, "lock status access denied", 403);
  if (!qkaWantMethod(r, w, "GET")) return;
  qkaWriteJSON(w, h.LocalBackend()->CorvnetLockStatus());
}

void serveQKAInit(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "lock init access denied", 403);
  if (!qkaWantMethod(r, w, "POST")) return;
  qkaInitRequest req;
  if (!qkaReadJSON(r, w, kQKAMaxJSONBody, "invalid JSON body", &req)) return;
  Backend& b = *h.LocalBackend();
  // An Error tests true when it holds a failure, so this branch is the failing case. The backend's
  // reason goes to the caller behind a fixed prefix.
  if (Error err = b.CorvnetLockInit(qkaKeys(req.Keys), qkaListOrEmpty(req.DisablementValues),
                                    req.SupportDisablement)) {
    return httpapi::Error(w, "initialization failed: " + err.Message(), 500);
  }
  // The status is fetched again after the operation, so the caller sees the state that
  // initialization left and needs no second request.
  qkaWriteJSON(w, b.CorvnetLockStatus());
}

void serveQKASign(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "lock sign access denied", 403);
  if (!qkaWantMethod(r, w, "POST")) return;
  qkaSignRequest req;
  if (!qkaReadJSON(r, w, kQKAMaxJSONBody, "invalid JSON body", &req)) return;
  if (Error err = h.LocalBackend()->CorvnetLockSign(req.NodeKey, req.RotationPublic)) {
    return httpapi::Error(w, "signing failed: " + err.Message(), 500);
  }
  // Success has no body, so the status code is all the caller gets. The modify route signals the
  // same with 204.
  w.WriteHeader(200);
}

void serveQKAModify(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "corvnet-lock modify access denied", 403);
  if (!qkaWantMethod(r, w, "POST")) return;
  qkaModifyRequest req;
  if (!qkaReadJSON(r, w, kQKAMaxJSONBody, "invalid JSON body", &req)) return;
  if (Error err = h.LocalBackend()->CorvnetLockModify(qkaKeys(req.AddKeys), qkaKeys(req.RemoveKeys))) {
    return httpapi::Error(w, "corvnet-lock modify failed: " + err.Message(), 500);
  }
  w.WriteHeader(204);
}

// The body holds a lock private key and the answer a credential key: neither
// is logged, and every buffer that held them is wiped.
void serveQKAWrapPreauthKey(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "corvnet-lock modify access denied", 403);
  if (!qkaWantMethod(r, w, "POST")) return;
  std::string body;
  // The guards are set up before anything is read or decoded, so the early return for a bad
  // request wipes the strings too.
  qkaWipeOnExit wipe_body{body};
  qkaWrapRequest req;
  qkaWipeOnExit wipe_key{req.QKAKey};
  key::NLPrivate priv;
  // The three steps depend on each other and stop at the first failure: read, decode, then parse
  // the key. They share one fixed message, so no part of the key text can slip into the answer.
  if (qkaReadBody(r, kQKAWrapMaxBody, &body, /*secret=*/true) != qkaBodyStatus::kOK ||
      !qkaDecodeJSON(body, &req) || priv.UnmarshalText(req.QKAKey)) {
    return httpapi::Error(w, "invalid JSON body", 400);
  }
  Result<std::string> wrapped = h.LocalBackend()->CorvnetLockWrapPreauthKey(req.QVKey, priv);
  if (!wrapped.ok()) return httpapi::Error(w, wrapped.error().Message(), 500);
  // The guard can be created only after the error check, since a failed result has no string to
  // refer to. It runs at the end of the function, after the key has been written out.
  qkaWipeOnExit wipe_wrapped{*wrapped};
  w.WriteHeader(200);
  w.Write(*wrapped);
}

void serveQKAVerifyDeeplink(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitRead) return httpapi::Error(w, "signing deeplink verification access denied", 403);
  if (!qkaWantMethod(r, w, "POST")) return;
  qkaVerifyRequest req;
  if (!qkaReadJSON(r, w, kQKAMaxJSONBody, "invalid JSON for verifyRequest body", &req)) return;
  const qka::DeeplinkValidationResult res = h.LocalBackend()->CorvnetLockVerifySigningDeeplink(req.URL);
  // An invalid link is still answered with 200: the verdict is in IsValid and Error. A 400 means
  // only that the request itself could not be read.
  qkaWriteJSON(w, qkaDeeplinkResult{.IsValid = res.IsValid,
                                    .Error = res.Error,
                                    .Version = res.Version,
                                    .NodeKey = res.NodeKey,
                                    .QLPub = res.QLPub,
                                    .DeviceName = res.DeviceName,
                                    .OSName = res.OSName,
                                    .EmailAddress = res.EmailAddress});
}

// Reads a raw body of at most kQKARawMaxBody bytes; on failure answers 413
// or 400 msg.
bool qkaReadRaw(const Req& r, ResponseWriter& w, std::string_view msg, std::string* body, bool secret = false) {
  // A failed read leaves the switch for the 400 at the end. There is no default case, which lets
  // the compiler warn when a new status is not handled.
  switch (qkaReadBody(r, kQKARawMaxBody, body, secret)) {
    case qkaBodyStatus::kOK:
      return true;
    case qkaBodyStatus::kTooLarge:
      httpapi::Error(w, "request body too large", 413);
      return false;
    case qkaBodyStatus::kFailed:
      break;
  }
  httpapi::Error(w, msg, 400);
  return false;
}

// Makes a second copy of the data. When that data is secret, wiping the original is not enough and
// the caller has to wipe this vector as well.
std::vector<uint8_t> qkaBytes(std::string_view s) { return {s.begin(), s.end()}; }

void serveQKADisable(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "corvnet-lock modify access denied", 403);
  if (!qkaWantMethod(r, w, "POST")) return;
  std::string body;
  qkaWipeOnExit wipe_body{body};
  if (!qkaReadRaw(r, w, "reading secret", &body, /*secret=*/true)) return;
  std::vector<uint8_t> secret = qkaBytes(body);
  Error err = h.LocalBackend()->CorvnetLockDisable(secret);
  // Wiped directly after the call and before the error is examined, so the copy is gone on both
  // paths. The guard on body covers only the string.
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  // A refusal by the backend is answered with 400 here and in the local disable route, whereas
  // init, sign and modify use 500.
  if (err) return httpapi::Error(w, "corvnet-lock disable failed: " + err.Message(), 400);
  w.WriteHeader(200);
}

void serveQKAForceLocalDisable(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "corvnet-lock modify access denied", 403);
  if (!qkaWantMethod(r, w, "POST")) return;
  std::string body;
  // The result is kept in a flag because an unreadable body and a malformed one share the answer
  // below.
  bool ok = qkaReadBody(r, kQKAMaxJSONBody, &body) == qkaBodyStatus::kOK;
  if (ok) {
    // Any object (or null); its members mean nothing.
    wire::Reader rd(body);
    // Both null and {} are accepted, as is an object with members, such as {"a":1}. An array like
    // [1] is a type error.
    if (!rd.TryNull()) {
      if (rd.Peek() == wire::Reader::Kind::kObject) {
        // Each member's value has to be consumed, or the reader would not be at the next member
        // when the callback returns. Skipping also exposes syntax errors inside the values, which
        // the check of rd.ok() then catches.
        rd.ReadObject([&](std::string_view) { rd.Skip(); });
      } else {
        rd.TypeError("struct {}");
      }
    }
    ok = rd.ok();
  }
  if (!ok) return httpapi::Error(w, "invalid JSON body", 400);
  if (Error err = h.LocalBackend()->CorvnetLockForceLocalDisable()) {
    return httpapi::Error(w, "corvnet-lock local disable failed: " + err.Message(), 400);
  }
  w.WriteHeader(200);
}

void serveQKALog(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitRead) return httpapi::Error(w, "lock log access denied", 403);
  if (!qkaWantMethod(r, w, "GET")) return;
  int limit = kQKADefaultLogLimit;
  // An absent parameter and an empty one both keep the default of 50; other text must parse as a
  // number or the request is refused.
  if (const std::string s = r.FormValue("limit"); !s.empty()) {
    Result<int> n = qkaAtoi(s);
    if (!n.ok()) return httpapi::Error(w, "parsing 'limit' parameter: " + n.error().Message(), 400);
    limit = *n;
  }
  const Backend::LockLog log = h.LocalBackend()->CorvnetLockLog(limit);
  // The log carries its error next to the entries, so the error has to be checked before the
  // entries are used.
  if (log.err) return httpapi::Error(w, "reading log failed: " + log.err.Message(), 500);
  qkaWriteJSON(w, log.entries);
}

void serveQKAAffectedSigs(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitRead) return httpapi::Error(w, "lock affected-sigs access denied", 403);
  if (!qkaWantMethod(r, w, "POST")) return;
  std::string body;
  // The body is raw bytes, not JSON, and is handed to the backend as it came. A body over 2048
  // bytes gets the same message as a failed read.
  if (qkaReadBody(r, kQKAAffectedSigsMaxBody, &body) != qkaBodyStatus::kOK) {
    return httpapi::Error(w, "reading body", 400);
  }
  Result<std::vector<std::vector<uint8_t>>> sigs = h.LocalBackend()->CorvnetLockAffectedSigs(qkaBytes(body));
  if (!sigs.ok()) return httpapi::Error(w, sigs.error().Message(), 500);
  qkaWriteJSON(w, *sigs);
}

void serveQKAGenerateRecoveryAUM(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "access denied", 403);
  if (!qkaWantMethod(r, w, "POST")) return;
  qkaRecoveryRequest req;
  if (!qkaReadJSON(r, w, kQKAMaxJSONBody, "invalid JSON for verifyRequest body", &req)) return;
  qka::AUMHash fork_from;
  // Only a non-empty value is parsed, so leaving the member out is not an error. Text that does
  // not parse is the caller's mistake and gets 400, while a failure in the backend below gets 500.
  if (!req.ForkFrom.empty()) {
    if (Error err = fork_from.UnmarshalText(req.ForkFrom)) {
      return httpapi::Error(w, "decoding fork-from: " + err.Message(), 400);
    }
  }
  Result<qka::AUM> aum = h.LocalBackend()->CorvnetLockGenerateRecoveryAUM(qkaListOrEmpty(req.Keys), fork_from);
  if (!aum.ok()) return httpapi::Error(w, aum.error().Message(), 500);
  qkaWriteAUM(w, *aum);
}

// Reads and decodes the update of a recovery body; answers the failure.
bool qkaReadAUM(const Req& r, ResponseWriter& w, qka::AUM* aum) {
  std::string body;
  if (!qkaReadRaw(r, w, "reading AUM", &body)) return false;
  // Unserialize returns an error, so a true result means failure. The details are dropped in
  // favour of a fixed message.
  if (aum->Unserialize(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()))) {
    httpapi::Error(w, "decoding AUM", 400);
    return false;
  }
  return true;
}

void serveQKACosignRecoveryAUM(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "access denied", 403);
  if (!qkaWantMethod(r, w, "POST")) return;
  qka::AUM aum;
  if (!qkaReadAUM(r, w, &aum)) return;
  // The backend returns the signed update as a new value, and that is what goes back to the
  // caller, in the same binary form as the request.
  Result<qka::AUM> signed_aum = h.LocalBackend()->CorvnetLockCosignRecoveryAUM(aum);
  if (!signed_aum.ok()) return httpapi::Error(w, signed_aum.error().Message(), 500);
  qkaWriteAUM(w, *signed_aum);
}

void serveQKASubmitRecoveryAUM(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "access denied", 403);
  if (!qkaWantMethod(r, w, "POST")) return;
  qka::AUM aum;
  if (!qkaReadAUM(r, w, &aum)) return;
  // Unlike generate and cosign, this route returns no update: success is an empty 200.
  if (Error err = h.LocalBackend()->CorvnetLockSubmitRecoveryAUM(aum)) {
    return httpapi::Error(w, err.Message(), 500);
  }
  w.WriteHeader(200);
}

}  // namespace

// The handlers have internal linkage, so this function is what makes them reachable from outside,
// and it must run before requests for them arrive. The names leave out the "/localapi/v0/" prefix
// that callers put in the path.
void RegisterNetworkLockRoutes() {
  Register("qka/status", serveQKAStatus);
  Register("qka/init", serveQKAInit);
  Register("qka/sign", serveQKASign);
  Register("qka/modify", serveQKAModify);
  Register("qka/wrap-preauth-key", serveQKAWrapPreauthKey);
  Register("qka/verify-deeplink", serveQKAVerifyDeeplink);
  Register("qka/disable", serveQKADisable);
  Register("qka/force-local-disable", serveQKAForceLocalDisable);
  Register("qka/log", serveQKALog);
  Register("qka/affected-sigs", serveQKAAffectedSigs);
  Register("qka/generate-recovery-aum", serveQKAGenerateRecoveryAUM);
  Register("qka/cosign-recovery-aum", serveQKACosignRecoveryAUM);
  Register("qka/submit-recovery-aum", serveQKASubmitRecoveryAUM);
}

}  // namespace halvern::localapi
