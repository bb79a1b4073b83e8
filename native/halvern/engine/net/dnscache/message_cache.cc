/*
 * Stores the decoded answers of DNS responses and builds fresh replies from them. `KeyOf` gives
 * both paths the same key, lower-cased name plus type, and the query's ID, which stays out of the
 * key so that any client's query can hit. An entry has one expiry, taken from its shortest TTL,
 * and a reply carries the time left until then on every record. The mutex covers only the access
 * to the cache; parsing, building and writing happen outside it.
 */
#include "net/dnscache/message_cache.h"

#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "net/dnsmessage/builder.h"
#include "net/dnsmessage/name.h"
#include "net/dnsmessage/parser.h"

namespace halvern::dnscache {
namespace {

using dnsmessage::Class;

const Error& ErrNotCacheable() {
  static const Error& e = *new Error(Error::New("question not cacheable"));
  return e;
}

}  // namespace

// Accepts only a plain query: opcode 0, not truncated, one INET question, no answers or
// authorities. Additional records are not counted here, so a query carrying an OPT record still
// qualifies.
std::optional<MessageCache::Query> MessageCache::KeyOf(std::span<const uint8_t> msg) {
  if (msg.size() < dnsmessage::kHeaderLen) return std::nullopt;
  dnsmessage::Parser p;
  Result<dnsmessage::Header> h = p.Start(msg);
  if (!h.ok() || h->Response || h->OpCode != 0 || h->Truncated) return std::nullopt;
  const uint16_t questions = dnsmessage::Load16(&msg[4]);
  const uint16_t answers = dnsmessage::Load16(&msg[6]);
  const uint16_t authorities = dnsmessage::Load16(&msg[8]);
  if (questions != 1 || answers != 0 || authorities != 0) return std::nullopt;
  Result<dnsmessage::Question> q = p.Question();
  if (!q.ok() || q->Class != Class::INET) return std::nullopt;
  return Query{{ascii::Lower(q->Name), q->Type}, h->ID};
}

const Error& ErrCacheMiss() {
  static const Error& e = *new Error(Error::New("cache miss"));
  return e;
}

Error MessageCache::AddCacheEntry(std::span<const uint8_t> query, std::span<const uint8_t> response) {
  std::optional<Query> q = KeyOf(query);
  if (!q) return ErrNotCacheable();
  const Time now = Now();

  dnsmessage::Parser p;
  Result<dnsmessage::Header> h = p.Start(response);
  if (!h.ok()) return Errorf("reading header in response: %w", h.error());
  if (h->ID != q->id) return Error::New("response ID doesn't match query ID");
  Result<dnsmessage::Question> q1 = p.Question();
  if (!q1.ok()) return Errorf("reading 1st question in response: %w", q1.error());
  // Reading a second question is expected to fail with "section done"; that is what proves there
  // was exactly one, and any other error means a malformed message.
  Result<dnsmessage::Question> q2 = p.Question();
  if (q2.ok()) return Error::New("unexpected 2nd question in response");
  if (!Is(q2.error(), dnsmessage::ErrSectionDone())) {
    return Errorf("after reading 1st question in response: %w", q2.error());
  }
  const std::string name = ascii::Lower(q1->Name);
  if (name != q->key.name) return Errorf("response question name %q != question name %q", name, q->key.name);

  Value v;
  for (;;) {
    Result<dnsmessage::ResourceHeader> rh = p.AnswerHeader();
    if (!rh.ok()) {
      if (Is(rh.error(), dnsmessage::ErrSectionDone())) break;
      return Errorf("reading answer: %w", rh.error());
    }
    if (rh->Class != Class::INET) continue;
    Result<dnsmessage::ResourceBody> body = p.Body();
    if (!body.ok()) return Errorf("reading resource: %w", body.error());
    // Bodies are kept decoded: names inside them may be compression
    // pointers into this response, meaningless in another message.
    v.answers.push_back(Record{rh->Name, rh->Type, *std::move(body)});
    const Time expires = now.Add(static_cast<int64_t>(rh->TTL) * kSecond);
    // The earliest expiry wins, and a zero time means no record was seen yet. With TTLs of 300 and
    // 60 seconds the whole entry expires after 60.
    if (v.expires.IsZero() || expires.Before(v.expires)) v.expires = expires;
  }

  MutexLock lk(mu_);
  cache_.Set(q->key, std::move(v));
  return Error();
}

Error MessageCache::ReplyFromCache(const WriteFunc& write, std::span<const uint8_t> query) {
  std::optional<Query> q = KeyOf(query);
  if (!q) return ErrCacheMiss();
  const Time now = Now();
  Value v;
  {
    MutexLock lk(mu_);
    Value* hit = cache_.Get(q->key);
    if (hit == nullptr) return ErrCacheMiss();
    // An expired entry is removed when it is next asked for. At the exact moment of expiry it
    // still answers, with a TTL of 0.
    if (hit->expires.Before(now)) {
      cache_.Delete(q->key);
      return ErrCacheMiss();
    }
    // Copied so that the lock can be released before the reply is built and `write` runs.
    v = *hit;
  }
  // Whole seconds, rounded down: an entry stored for 60 seconds and read 10.5 seconds later gives
  // 49. It cannot be negative, as expired entries have returned above.
  const auto ttl = static_cast<uint32_t>(v.expires.Sub(now) / kSecond);

  dnsmessage::Header h;
  h.ID = q->id;
  h.Response = true;
  dnsmessage::Builder b(h);
  b.StartQuestions();
  b.Question({q->key.name, q->key.type, Class::INET});
  b.StartAnswers();
  for (const Record& r : v.answers) b.Resource({r.name, r.type, Class::INET, ttl}, r.body);
  // The builder's first error sticks, so Finish reports any of them.
  Result<std::vector<uint8_t>> msg = b.Finish();
  // A reply that cannot be built counts as a miss; an error from `write` is returned as it is.
  if (!msg.ok()) return ErrCacheMiss();
  return write(*msg);
}

void MessageCache::Flush() {
  MutexLock lk(mu_);
  cache_.Clear();
}

}  // namespace halvern::dnscache
