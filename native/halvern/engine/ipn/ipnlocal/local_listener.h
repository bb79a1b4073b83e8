// File: ipn/ipnlocal/local_listener.h
//
// localListener: an operating-system TCP listener on one address and port
// that listens again, with back-off (at most 30 s between attempts), after
// a failed listen or accept, until Close. The serve listeners and the device
// web client's listeners are of this kind.
//
// Lifetime. Start runs the loop on a task of its own; Close cancels it and
// closes the socket listening at that moment, returning at once; the
// destructor closes and then joins the task. The loop never takes the
// backend's lock, so the owner may close and destroy a listener with that
// lock held. Each accepted connection runs the handler on a task of its own
// that holds only the handler and the connection; the handlers cap the
// connections per source and in all. A connection no task can start for is
// closed.
//
// A failed listen is logged only when the address is one of the machine's
// interface addresses at that moment (the network monitor's state), so
// addresses that are not (yet) configured stay quiet.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "net/netmon/monitor.h"
#include "qvtime/clock.h"
#include "runtime/context.h"
#include "runtime/callback_pool.h"
#include "runtime/task.h"
#include "syncs/atomic_value.h"
#include "types/logger/logger.h"
#include "util/backoff/backoff.h"

namespace halvern::ipnlocal {

// Runs connection handlers of the node's own listeners on reused workers
// instead of a thread per connection.
CallbackPool& localConnPool();

class localListener {
 public:
  // Runs for each accepted connection; its error is dropped.
  using Handler = std::function<Error(std::shared_ptr<netio::Conn>)>;

  // name: the back-off's name ("serve-listener" for serve listeners).
  // clock: the back-off's clock; netMon (may be null) tells interface
  // addresses apart for logging.
  localListener(const Context& parent, netip::AddrPort ap, logger::Logf logf, std::string name,
                std::shared_ptr<qvtime::Clock> clock, std::shared_ptr<netmon::Monitor> netMon, Handler handler);
  ~localListener();
  localListener(const localListener&) = delete;
  localListener& operator=(const localListener&) = delete;

  // Starts Run on its own task; once.
  void Start();
  // The listen-accept loop; returns once the context has ended.
  void Run();
  // Cancels the loop and closes the listening socket; later calls do
  // nothing more. Always nil.
  Error Close();

  const netip::AddrPort& addr() const { return ap_; }

 private:
  bool isInterfaceAddr() const;
  void closeSocket();

  const netip::AddrPort ap_;
  Context ctx_;
  CancelFunc cancel_;
  const logger::Logf logf_;
  backoff::Backoff bo_;
  const std::shared_ptr<netmon::Monitor> netMon_;
  const Handler handler_;
  // The socket listening now; null before the first listen and after Close.
  syncs::AtomicValue<std::shared_ptr<netio::Listener>> closeListener_;
  // Connections refused for want of a task; the loop's own.
  uint64_t refused_ = 0;
  Time lastRefusalLog_;
  Task task_;
};

}  // namespace halvern::ipnlocal
