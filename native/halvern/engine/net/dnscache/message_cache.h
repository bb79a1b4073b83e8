// File: net/dnscache/message_cache.h
//
// `MessageCache` answers repeated DNS questions from memory: it keeps the
// answer records of responses to standard single-question class-IN queries
// and builds a fresh response for a later query with the same question
// (letters compared without case), carrying the new query's ID and the
// records' remaining time to live. At most 500 questions are kept, the least
// recently used going first.
//
// Every method may be called from any task; the lock is held only for the
// map itself, never while parsing, building or writing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "net/dnsmessage/message.h"
#include "util/lru/lru.h"

namespace halvern::dnscache {

// "cache miss"
const Error& ErrCacheMiss();

// Takes one whole DNS message; returns the write's error.
using WriteFunc = std::function<Error(std::span<const uint8_t>)>;

class MessageCache {
 public:
  static constexpr size_t kMaxEntries = 500;

  // The current time; unset means the system clock. Set before first use.
  std::function<Time()> Clock;

  // Writes a response to `query` built from the cache with one call of
  // `write` and returns its error; ErrCacheMiss() when it wrote nothing.
  Error ReplyFromCache(const WriteFunc& write, std::span<const uint8_t> query);
  // Stores the answers of `response` for the question of `query`. Fails
  // with "question not cacheable" for a query that does not qualify, or
  // when the response does not answer it.
  Error AddCacheEntry(std::span<const uint8_t> query, std::span<const uint8_t> response);
  // Forgets every entry.
  void Flush();

 private:
  struct Key {
    std::string name;  // lower-case letters, trailing dot
    dnsmessage::Type type = dnsmessage::Type::A;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string>()(k.name) ^ (static_cast<size_t>(k.type) << 1);
    }
  };
  struct Record {
    std::string name;  // as the response spelt it
    dnsmessage::Type type = dnsmessage::Type::A;
    dnsmessage::ResourceBody body;
  };
  struct Value {
    Time expires;  // zero: already expired
    std::vector<Record> answers;
  };
  struct Query {
    Key key;
    uint16_t id = 0;
  };

  // The key of a standard query with exactly one class-IN question and no
  // answer or authority records (additional ones, such as EDNS, are
  // allowed); nullopt for any other message.
  static std::optional<Query> KeyOf(std::span<const uint8_t> msg);
  Time Now() const { return Clock ? Clock() : Time::Now(); }

  Mutex mu_;
  lru::Cache<Key, Value, KeyHash> cache_ HV_GUARDED_BY(mu_){kMaxEntries};
};

}  // namespace halvern::dnscache
