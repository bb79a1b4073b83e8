// File: net/memnet/listener.h
//
// A listener inside the process: `Dial` hands one end of a fresh in-memory
// connection to the next `Accept`, as a TCP dial would.
//
//   std::shared_ptr<memnet::Listener> ln = memnet::Listen("local.sock:80");
//   // serve ln on one task, then elsewhere:
//   Result<std::shared_ptr<netio::Conn>> c = ln->Dial(ctx, "tcp", "local.sock:80");
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "net/netio/conn.h"
#include "runtime/chan.h"
#include "runtime/context.h"

namespace halvern::memnet {

// Unread bytes each direction of a dialled connection holds.
inline constexpr size_t kDialBufferSize = 262144;

class Listener final : public netio::Listener {
 public:
  // Makes the two ends of a dialled connection from the dial's network and
  // address and the buffer size; the first end goes to the dialler.
  using ConnFactory = std::function<std::pair<std::shared_ptr<netio::Conn>, std::shared_ptr<netio::Conn>>(
      std::string_view network, std::string_view address, size_t max_buf)>;

  explicit Listener(std::string addr) : addr_(std::move(addr)) {}

  // Blocks for the next dial; netio::ErrClosed() once closed.
  Result<std::shared_ptr<netio::Conn>> Accept() override;
  // The first call ends waiting accepts and dials, then runs on_close. Every
  // call succeeds.
  Error Close() override;
  netio::Addr LocalAddr() const override;

  // Connects to this listener: the network must end in "tcp" and the address
  // be the listener's own. Waits until an Accept takes the connection, ctx
  // ends (its error) or the listener closes (netio::ErrClosed()); a dial that
  // fails leaves no end open.
  Result<std::shared_ptr<netio::Conn>> Dial(const Context& ctx, std::string_view network, std::string_view address);

  // Optional; set before the listener is used.
  ConnFactory new_conn;
  std::function<void()> on_close;

 private:
  const std::string addr_;
  const Chan<std::shared_ptr<netio::Conn>> ch_{0};
  const DoneChan closed_{0};
  std::once_flag close_once_;
};

std::shared_ptr<Listener> Listen(std::string addr);

}  // namespace halvern::memnet
