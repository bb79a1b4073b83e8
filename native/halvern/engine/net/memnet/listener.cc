/*
 * Pairs dials with accepts over a channel without a buffer. Dial makes both ends, sends the second
 * through the channel and returns the first once an Accept has received it. Both sides also wait
 * on closed_, so a single Close releases them all.
 */
#include "net/memnet/listener.h"

#include "base/sprintf.h"
#include "net/memnet/conn.h"

namespace halvern::memnet {

std::shared_ptr<Listener> Listen(std::string addr) { return std::make_shared<Listener>(std::move(addr)); }

netio::Addr Listener::LocalAddr() const { return {kNetwork, {}, addr_}; }

Result<std::shared_ptr<netio::Conn>> Listener::Accept() {
  std::shared_ptr<netio::Conn> c;
  bool ok = false;
  if (Select(Recv(ch_, &c, &ok), Recv(closed_)) == 0 && ok) return c;
  return netio::ErrClosed();
}

Error Listener::Close() {
  std::call_once(close_once_, [this] {
    // Waiters are released before on_close runs. The hook must not call Close on this listener,
    // since re-entering call_once with the same flag deadlocks.
    closed_.Close();
    if (on_close) on_close();
  });
  return Error();
}

Result<std::shared_ptr<netio::Conn>> Listener::Dial(const Context& ctx, std::string_view network,
                                                    std::string_view address) {
  // Both checks run before the ends are made, so these failures have nothing to close. "tcp4"
  // fails the suffix test.
  if (!network.ends_with("tcp")) return Error::New(Sprintf("dial %s: unknown network %s", network, network));
  if (address != addr_) return Error::New(Sprintf("dial %s %s: invalid address", network, address));
  auto [a, b] = new_conn ? new_conn(network, address, kDialBufferSize) : NewConn(std::string(address), kDialBufferSize);
  Error err;
  switch (Select(Send(ch_, b), Recv(ctx.Done()), Recv(closed_))) {
    case 0:
      return a;
    case 1:
      err = ctx.Err();
      break;
    default:
      err = netio::ErrClosed();
  }
  (void)a->Close();
  (void)b->Close();
  return err;
}

}  // namespace halvern::memnet
