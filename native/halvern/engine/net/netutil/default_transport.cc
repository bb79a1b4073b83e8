#include "net/netutil/default_transport.h"

#include "net/netio/dialer.h"
#include "net/qvhttpproxy/qvhttpproxy.h"

namespace halvern::netutil {

std::unique_ptr<httpclient::Transport> NewDefaultTransport() {
  auto t = std::make_unique<httpclient::Transport>();
  t->proxy = qvhttpproxy::ProxyFromEnvironment;
  netio::Dialer dialer{.timeout = 30 * kSecond, .keep_alive = 30 * kSecond};
  t->dial_context = [dialer](const Context& ctx, std::string_view network, std::string_view address) {
    return dialer.DialContext(ctx, network, address);
  };
  t->max_idle_conns = 100;
  t->idle_conn_timeout = 90 * kSecond;
  t->tls_handshake_timeout = 10 * kSecond;
  t->expect_continue_timeout = 1 * kSecond;
  return t;
}

}  // namespace halvern::netutil
