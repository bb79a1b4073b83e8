/*
 * Reads a query's header and first question, and recycles the parsers that do so through a
 * mutex-guarded free list.
 */
#include "net/dns/resolver/parse.h"

#include "net/dns/resolver/errors.h"

namespace halvern::resolver {

Error dnsParser::parseQuery(std::span<const uint8_t> query) {
  // A pooled parser must not keep a query alive, whichever way we return.
  struct Zero {
    dnsParser* p;
    ~Zero() { p->zeroParser(); }
  } zero{this};

  Result<dnsmessage::Header> h = parser_.Start(query);
  if (!h.ok()) return h.error();
  // Set before the checks below, so a rejected response still changes Header, while Question keeps
  // its earlier value until everything has succeeded.
  Header = *h;
  if (Header.Response) return errNotQuery();
  Result<dnsmessage::Question> q = parser_.Question();
  if (!q.ok()) return q.error();
  Question = std::move(*q);
  return Error();
}

std::unique_ptr<dnsParser> ParserPool::Get() {
  {
    MutexLock l(mu_);
    if (!free_.empty()) {
      std::unique_ptr<dnsParser> p = std::move(free_.back());
      free_.pop_back();
      return p;
    }
  }
  return std::make_unique<dnsParser>();
}

void ParserPool::Put(std::unique_ptr<dnsParser> p) {
  if (!p) return;
  p->zeroParser();
  MutexLock l(mu_);
  // With 64 idle parsers already held, p is not moved from and is freed on return.
  if (free_.size() < kMaxFree) free_.push_back(std::move(p));
}

ParserPool& dnsParserPool() {
  // Never destroyed, so it stays usable during static destruction at exit.
  static ParserPool* pool = new ParserPool();
  return *pool;
}

}  // namespace halvern::resolver
