// File: net/httpserve/gone_watch.h
//
// Learns that a client went away while its handler runs: once the request
// body has been read to its end, one read stays pending on the connection on
// a task of its own. EOF or an error there cancels the request; bytes that
// arrive instead (a pipelined request) are kept for the next request.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "net/netio/conn.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::httpserve {

class GoneWatch {
 public:
  GoneWatch(std::shared_ptr<netio::Conn> conn, CancelFunc on_gone)
      : conn_(std::move(conn)), on_gone_(std::move(on_gone)) {}
  ~GoneWatch() { (void)Stop(); }
  GoneWatch(const GoneWatch&) = delete;
  GoneWatch& operator=(const GoneWatch&) = delete;

  // Starts the pending read; later calls do nothing.
  void Start();
  // Ends the pending read with a read deadline in the past and waits for its
  // task; returns the bytes it read. The connection's read deadline is
  // cleared afterwards.
  std::string Stop();

 private:
  void Run();

  const std::shared_ptr<netio::Conn> conn_;
  const CancelFunc on_gone_;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  Task task_;
  // Written by the task, read after it was joined.
  std::string got_;
};

}  // namespace halvern::httpserve
