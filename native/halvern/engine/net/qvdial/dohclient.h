// File: net/qvdial/dohclient.h
//
// DNS over HTTPS through the exit node: `DoHConn` carries one DNS exchange
// as an HTTP POST, and `LookupOverConns` is the small stub resolver that
// writes its A and AAAA queries to such connections and reads the answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "net/dnscache/message_cache.h"
#include "net/httpclient/transport.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "runtime/context.h"

namespace halvern::qvdial {

// The longest one query may take, besides the caller's context.
inline constexpr Duration kDoHExchangeTimeout = 10 * kSecond;

// A datagram-style connection: each Write is one DNS query, answered from
// the message cache or by POSTing it to the base URL; Read then hands out
// the answer and gives ErrEOF once it is consumed. Used by one task.
class DoHConn final : public netio::Conn {
 public:
  DoHConn(Context ctx, std::string base_url, std::shared_ptr<httpclient::Transport> hc,
          std::shared_ptr<dnscache::MessageCache> cache)
      : ctx_(std::move(ctx)), base_url_(std::move(base_url)), hc_(std::move(hc)), cache_(std::move(cache)) {}

  // Fails with the status text for a status other than 200 and with
  // "unexpected response Content-Type %q" for any type but
  // "application/dns-message".
  Result<size_t> Write(std::span<const uint8_t> query) override;
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Error Close() override { return {}; }
  Error CloseWrite() override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  // Both "unused-todoAddr" on network "unused".
  netio::Addr LocalAddr() const override;
  netio::Addr RemoteAddr() const override;

 private:
  Context ctx_;
  std::string base_url_;
  std::shared_ptr<httpclient::Transport> hc_;
  std::shared_ptr<dnscache::MessageCache> cache_;
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0;
};

// A new connection for one exchange, bounded by `ctx`.
using ExchangeConnFunc = std::function<std::shared_ptr<netio::Conn>(const Context& ctx)>;

// Asks for the A ("ip4"), AAAA ("ip6") or both ("ip", A first) records of
// `host`, one exchange per type, each on a fresh connection and bounded by
// kDoHExchangeTimeout. A name error reads "lookup %s: no such host".
Result<std::vector<netip::Addr>> LookupOverConns(const Context& ctx, const std::string& ip_net, const std::string& host,
                                                 const ExchangeConnFunc& open);

}  // namespace halvern::qvdial
