/*
 * Resolves host names by sending DNS queries as HTTP POSTs. LookupOverConns runs one Exchange per
 * record type, which opens a connection, writes the query, reads the answer to its end and parses
 * it. DoHConn does the whole round trip inside Write, from the cache or from the server, and keeps
 * the answer in rbuf_, so Read only copies from memory. A Write must therefore come before its
 * Reads, and the next Write discards what was left unread.
 */
#include "net/qvdial/dohclient.h"

#include <algorithm>
#include <cstring>

#include "base/sprintf.h"
#include "net/dnsclient/addr_query.h"
#include "net/dnsmessage/message.h"
#include "net/httpclient/message.h"

namespace halvern::qvdial {
namespace {

constexpr std::string_view kDNSMessageType = "application/dns-message";

netio::Addr UnusedAddr() { return netio::Addr{"unused", {}, "unused-todoAddr"}; }

// Reads one whole answer: a DoHConn ends it with ErrEOF.
Result<std::vector<uint8_t>> ReadAnswer(netio::Conn& c) {
  // An answer of 10000 bytes arrives as 4096, 4096 and 1808 bytes; the fourth Read gives ErrEOF,
  // which here means complete.
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  for (;;) {
    auto n = c.Read(buf);
    if (!n.ok()) {
      if (Is(n.error(), netio::ErrEOF())) return out;
      return n.error();
    }
    out.insert(out.end(), buf, buf + *n);
  }
}

Error Exchange(const Context& ctx, const std::string& host, dnsmessage::Type type, const ExchangeConnFunc& open,
               std::vector<netip::Addr>* out) {
  HV_ASSIGN_OR_RETURN(dnsclient::AddrQuery query, dnsclient::NewAddrQuery(host, type));
  auto [xctx, cancel] = WithTimeout(ctx, kDoHExchangeTimeout);
  auto conn = open(xctx);
  Error err = conn->Write(std::span<const uint8_t>(query.wire)).error();
  Result<std::vector<uint8_t>> answer = err ? Result<std::vector<uint8_t>>(err) : ReadAnswer(*conn);
  // Close and cancel come before the error check, so a failed write or read releases the
  // connection and the timeout too.
  conn->Close();
  cancel();
  HV_RETURN_IF_ERROR(answer.error());
  HV_ASSIGN_OR_RETURN(dnsmessage::Message msg, dnsclient::MatchAnswer(query, *answer));
  HV_ASSIGN_OR_RETURN(std::vector<netip::Addr> addrs, dnsclient::AddrsOf(query, msg));
  out->insert(out->end(), addrs.begin(), addrs.end());
  return {};
}

}  // namespace

Result<size_t> DoHConn::Write(std::span<const uint8_t> query) {
  // Dropped first, so that after a failed Write a Read gives ErrEOF and not the previous answer.
  rbuf_.clear();
  rpos_ = 0;
  if (cache_) {
    auto to_rbuf = [this](std::span<const uint8_t> msg) {
      rbuf_.assign(msg.begin(), msg.end());
      return Error();
    };
    // No error means the cache has filled rbuf_ through to_rbuf, and no request is sent.
    if (!cache_->ReplyFromCache(to_rbuf, query)) return query.size();
    rbuf_.clear();
  }
  HV_ASSIGN_OR_RETURN(auto req, httpclient::NewRequest(ctx_, "POST", base_url_));
  req.header.Set("Content-Type", std::string(kDNSMessageType));
  req.body = httpclient::StringBody(std::string(query.begin(), query.end()));
  req.content_length = static_cast<int64_t>(query.size());
  HV_ASSIGN_OR_RETURN(auto res, hc_->RoundTrip(std::move(req)));
  if (res.status_code != 200) {
    res.body->Close();
    return Error::New(res.status);
  }
  // The match is exact: the right type followed by a parameter such as a charset is refused too.
  if (std::string ct = res.header.Get("Content-Type"); ct != kDNSMessageType) {
    res.body->Close();
    return Errorf("unexpected response Content-Type %q", ct);
  }
  HV_ASSIGN_OR_RETURN(std::string body, httpclient::ReadAll(*res.body, dnsmessage::kMaxMessageLen));
  rbuf_.assign(body.begin(), body.end());
  if (cache_) cache_->AddCacheEntry(query, rbuf_);  // an uncacheable answer is still an answer
  return query.size();
}

Result<size_t> DoHConn::Read(std::span<uint8_t> buf) {
  // Tested before the end of the answer, so an empty buffer gets 0 and not ErrEOF, even with
  // nothing left.
  if (buf.empty()) return size_t{0};
  if (rpos_ >= rbuf_.size()) {
    rbuf_.clear();
    rpos_ = 0;
    return netio::ErrEOF();
  }
  const size_t n = std::min(buf.size(), rbuf_.size() - rpos_);
  std::memcpy(buf.data(), rbuf_.data() + rpos_, n);
  rpos_ += n;
  return n;
}

netio::Addr DoHConn::LocalAddr() const { return UnusedAddr(); }
netio::Addr DoHConn::RemoteAddr() const { return UnusedAddr(); }

Result<std::vector<netip::Addr>> LookupOverConns(const Context& ctx, const std::string& ip_net, const std::string& host,
                                                 const ExchangeConnFunc& open) {
  std::vector<netip::Addr> out;
  // "ip" passes both tests and runs both exchanges; if either fails, the whole lookup fails.
  if (ip_net != "ip6") HV_RETURN_IF_ERROR(Exchange(ctx, host, dnsmessage::Type::A, open, &out));
  if (ip_net != "ip4") HV_RETURN_IF_ERROR(Exchange(ctx, host, dnsmessage::Type::AAAA, open, &out));
  return out;
}

}  // namespace halvern::qvdial
