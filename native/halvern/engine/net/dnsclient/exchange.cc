/*
 * Sends prepared address queries to one name server and pairs the replies with them. ExchangeUDP
 * makes its attempts through UDPAttempt, each on a new connection, and keeps one result slot per
 * query that later attempts may overwrite. ExchangeTCP carries a single length-prefixed query and
 * reply. Both hold their connection in an ExchangeConn, so the end of the context closes it and
 * wakes a blocked read, and Failed then reports the context's error instead of the socket's.
 */
#include "net/dnsclient/exchange.h"

#include <memory>
#include <utility>

#include "base/sprintf.h"

namespace halvern::dnsclient {
namespace {

using Bytes = std::vector<uint8_t>;

// Holds one exchange's connection; closes it when the exchange is over or,
// to wake a blocked read, as soon as the caller's context ends.
class ExchangeConn {
 public:
  // The callback holds its own reference, so the connection outlives a callback that is still
  // running. c_ has to be declared before stop_, because the lambda copies it during
  // initialisation.
  ExchangeConn(const Context& ctx, std::shared_ptr<netio::Conn> c)
      : c_(std::move(c)), stop_(AfterFunc(ctx, [c = c_] { (void)c->Close(); })) {}
  ~ExchangeConn() {
    // Withdraws the callback before the normal close. The callback may already have closed the
    // connection, so the result of a second Close is ignored.
    stop_();
    (void)c_->Close();
  }
  ExchangeConn(const ExchangeConn&) = delete;
  ExchangeConn& operator=(const ExchangeConn&) = delete;
  netio::Conn& operator*() const { return *c_; }
  netio::Conn* operator->() const { return c_.get(); }

 private:
  std::shared_ptr<netio::Conn> c_;
  std::function<bool()> stop_;
};

// The context's error once it has ended (a closed connection is its doing),
// else `err` as the reason for q's lookup.
Error Failed(const Context& ctx, const AddrQuery& q, const Error& err) {
  if (ctx.IsDone()) return ctx.Err();
  return Errorf("lookup %s: %w", q.host, err);
}

// One UDP attempt: what has been answered or has failed leaves `waiting`.
class UDPAttempt {
 public:
  UDPAttempt(const Context& ctx, std::span<const AddrQuery> queries, Answers* answers)
      : ctx_(ctx), queries_(queries), answers_(*answers) {}

  void Run(const DialFunc& dial, const std::string& server, std::vector<size_t>* waiting) {
    Result<std::shared_ptr<netio::Conn>> c = dial(ctx_, "udp", server);
    // Ends this attempt only: ExchangeUDP still counts these queries as unanswered and may dial
    // again.
    if (!c.ok()) return FailAll(waiting, c.error());
    ExchangeConn conn(ctx_, std::move(*c));
    // Set once for the whole attempt and not renewed per datagram, so stray datagrams cannot
    // stretch the wait.
    if (Error err = conn->SetReadDeadline(Time::Now().Add(kAttemptTimeout))) return FailAll(waiting, err);
    // A query that could not be sent records its error and leaves the list; the others are still
    // waited for.
    std::erase_if(*waiting, [&](size_t i) {
      Result<size_t> w = conn->Write(std::span<const uint8_t>(queries_[i].wire));
      if (!w.ok()) answers_[i] = Failed(ctx_, queries_[i], w.error());
      return !w.ok();
    });
    Receive(*conn, waiting);
  }

 private:
  // Reads datagrams until every waiting query is answered or a read fails.
  void Receive(netio::Conn& c, std::vector<size_t>* waiting) {
    // Has room for the largest message, so a long reply is not cut short.
    Bytes buf(dnsmessage::kMaxMessageLen);
    while (!waiting->empty()) {
      Result<size_t> n = c.Read(buf);
      if (!n.ok()) return FailAll(waiting, n.error());
      const std::span<const uint8_t> msg(buf.data(), *n);
      for (auto it = waiting->begin(); it != waiting->end(); ++it) {
        Result<dnsmessage::Message> m = MatchAnswer(queries_[*it], msg);
        // The mismatch or parse error is dropped: the datagram may answer another waiting query,
        // and if it answers none the loop reads on.
        if (!m.ok()) continue;
        answers_[*it] = std::move(m);
        waiting->erase(it);
        // erase has invalidated `it`, so the loop must stop here. One datagram answers at most one
        // query.
        break;
      }
    }
  }

  void FailAll(std::vector<size_t>* waiting, const Error& err) {
    for (size_t i : *waiting) answers_[i] = Failed(ctx_, queries_[i], err);
    waiting->clear();
  }

  const Context& ctx_;
  std::span<const AddrQuery> queries_;
  Answers& answers_;
};

}  // namespace

Result<Answers> ExchangeUDP(const Context& ctx, const DialFunc& dial, const std::string& server,
                            std::span<const AddrQuery> queries) {
  Answers answers;
  std::vector<size_t> unanswered;
  for (size_t i = 0; i < queries.size(); ++i) {
    // Gives every query a slot up front, since the attempts assign by index.
    answers.push_back(Failed(ctx, queries[i], netio::ErrTimeout()));
    unanswered.push_back(i);
  }
  for (int attempt = 0; attempt < kUDPAttempts && !unanswered.empty(); ++attempt) {
    HV_RETURN_IF_ERROR(ctx.Err());
    // Run empties its list on success and failure alike, so it works on a copy. Only queries with
    // a good answer then leave `unanswered`; the failed ones are tried again.
    std::vector<size_t> waiting = unanswered;
    UDPAttempt(ctx, queries, &answers).Run(dial, server, &waiting);
    std::erase_if(unanswered, [&](size_t i) { return answers[i].ok(); });
  }
  // A context that ended during the last attempt fails the whole call, even if some answers had
  // arrived.
  HV_RETURN_IF_ERROR(ctx.Err());
  return answers;
}

Result<dnsmessage::Message> ExchangeTCP(const Context& ctx, const DialFunc& dial, const std::string& server,
                                        const AddrQuery& query) {
  // dctx limits the dial alone and is released right after it; from then on the connection follows
  // the caller's ctx.
  auto [dctx, cancel] = WithTimeout(ctx, kAttemptTimeout);
  Result<std::shared_ptr<netio::Conn>> c = dial(dctx, "tcp", server);
  cancel();
  if (!c.ok()) return Failed(ctx, query, c.error());
  ExchangeConn conn(ctx, std::move(*c));
  // Counted from the end of the dial and shared by the write and both reads.
  if (Error err = conn->SetDeadline(Time::Now().Add(kAttemptTimeout))) return Failed(ctx, query, err);
  const size_t len = query.wire.size();
  // The length goes high byte first: 300 bytes give 1 and 44. Prefix and query share one buffer,
  // so they go out in a single write.
  Bytes framed{static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  framed.insert(framed.end(), query.wire.begin(), query.wire.end());
  if (Result<size_t> w = conn->Write(std::span<const uint8_t>(framed)); !w.ok()) return Failed(ctx, query, w.error());
  uint8_t prefix[2];
  if (Error err = netio::ReadFull(*conn, prefix)) return Failed(ctx, query, err);
  // The reverse of the framing above: 1 and 44 give 1 * 256 + 44 = 300 bytes.
  Bytes answer(size_t{prefix[0]} << 8 | prefix[1]);
  if (Error err = netio::ReadFull(*conn, answer)) return Failed(ctx, query, err);
  // Just one reply is expected on this connection, so a mismatch is returned as the error and not
  // skipped as over UDP.
  return MatchAnswer(query, answer);
}

}  // namespace halvern::dnsclient
