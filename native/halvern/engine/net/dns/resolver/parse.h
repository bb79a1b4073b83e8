// File: net/dns/resolver/parse.h
//
// Reading the header and first question of a query, with parsers recycled
// through a pool so that answering a query does not allocate one.
//
//   std::unique_ptr<dnsParser> p = dnsParserPool().Get();
//   Error err = p->parseQuery(query);
//   if (Is(err, dnsmessage::ErrSectionDone())) ...   // no question
//   ... p->Header, p->Question ...
//   dnsParserPool().Put(std::move(p));
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "net/dnsmessage/message.h"
#include "net/dnsmessage/parser.h"

namespace halvern::resolver {

// A query's header and first question. One caller at a time.
struct dnsParser {
  dnsmessage::Header Header;
  dnsmessage::Question Question;

  // Reads the header and the first question of `query` into Header and
  // Question. Fails with the parser's header error, "not a DNS query" for a
  // response, or the parser's question error (ErrSectionDone when there is
  // no question). Keeps no reference to `query` on any return.
  Error parseQuery(std::span<const uint8_t> query);
  // Drops the reference to the query bytes and the read position.
  void zeroParser() { parser_.Reset(); }

 private:
  dnsmessage::Parser parser_;
};

// Free parsers for reuse; safe for concurrent use.
class ParserPool {
 public:
  // A free parser, or a new empty one.
  std::unique_ptr<dnsParser> Get();
  // Returns a parser for reuse; beyond kMaxFree idle parsers it is freed.
  void Put(std::unique_ptr<dnsParser> p);

 private:
  static constexpr size_t kMaxFree = 64;

  Mutex mu_;
  std::vector<std::unique_ptr<dnsParser>> free_ HV_GUARDED_BY(mu_);
};

// The process's parser pool.
ParserPool& dnsParserPool();

// A parser from the pool, given back when it goes out of scope.
class pooledParser {
 public:
  pooledParser() : p_(dnsParserPool().Get()) {}
  ~pooledParser() { dnsParserPool().Put(std::move(p_)); }
  pooledParser(const pooledParser&) = delete;
  pooledParser& operator=(const pooledParser&) = delete;
  dnsParser* operator->() { return p_.get(); }

 private:
  std::unique_ptr<dnsParser> p_;
};

}  // namespace halvern::resolver
