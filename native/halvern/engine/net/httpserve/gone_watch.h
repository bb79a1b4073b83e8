// File: net/httpserve/gone_watch.h
//
// Learns that a client went away while its handler runs: once the request
// body has been read to its end, one read stays pending on the connection.
// EOF or an error there cancels the request; bytes that arrive instead (a
// pipelined request) are kept for the next request.
//
// One watch serves every request of its connection: its task starts with the
// first request that needs it and waits between requests, so a keep-alive
// connection does not start a thread per request.
#pragma once

#include <memory>
#include <string>

#include "base/mutex.h"
#include "net/netio/conn.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::httpserve {

class GoneWatch {
 public:
  explicit GoneWatch(std::shared_ptr<netio::Conn> conn) : conn_(std::move(conn)) {}
  ~GoneWatch();
  GoneWatch(const GoneWatch&) = delete;
  GoneWatch& operator=(const GoneWatch&) = delete;

  // Starts the pending read for one request; on_gone is called when the
  // client goes away before Stop. Later calls until Stop do nothing, even
  // when the read has ended.
  void Start(CancelFunc on_gone) HV_EXCLUDES(mu_);
  // Ends the pending read with a read deadline in the past and waits for it;
  // returns the bytes it read. The connection's read deadline is cleared
  // afterwards.
  std::string Stop() HV_EXCLUDES(mu_);

 private:
  void Run() HV_EXCLUDES(mu_);

  const std::shared_ptr<netio::Conn> conn_;
  Mutex mu_;
  CondVar cv_;
  CancelFunc on_gone_ HV_GUARDED_BY(mu_);
  bool started_ HV_GUARDED_BY(mu_) = false;  // by this request, until Stop
  bool armed_ HV_GUARDED_BY(mu_) = false;    // the read is wanted
  bool reading_ HV_GUARDED_BY(mu_) = false;  // the task is in the read
  bool stopping_ HV_GUARDED_BY(mu_) = false;
  bool closing_ HV_GUARDED_BY(mu_) = false;
  std::string got_ HV_GUARDED_BY(mu_);
  Task task_;  // started on the first Start
};

}  // namespace halvern::httpserve
