// File: net/netio/accept_loop.h
//
// `AcceptLoop`: the accept loop of every server. It hands each accepted
// connection to serve and ends only when the listener is closed. Any other
// failure of accept (out of descriptors, memory or buffers, a connection
// aborted before it was taken, an interrupted call, no eventfd for the new
// connection) leaves the listener open and its backlog queued, so the loop
// counts it, logs it at most once a minute with the count, waits a back-off
// that starts at 5 ms and doubles up to a second, and tries again.
//
// Before serve sees a connection the loop checks the process's descriptor
// budget (`ConnectionBudget`): past it, the connection is closed at once and
// counted as a refusal, logged at the same bounded rate, so that the process
// refuses before it runs out of descriptors for its own work.
//
//   netio::AcceptLoop("peerapi", *ln, [&](std::shared_ptr<netio::Conn> c) { Serve(c); }, log);
//
// The listener may be any type whose Accept returns a Result of a shared
// pointer to something with Close (netio::Listener, the bridge's local
// listeners).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace halvern::netio {

// Takes one formatted log line (without a newline); empty drops them.
using LogLine = std::function<void(std::string_view line)>;

// The state of one accept loop between its accepts: the back-off and the
// rate-limited counts of failures and refusals.
class AcceptBackoff {
 public:
  static constexpr Duration kFirstDelay = std::chrono::milliseconds(5);
  static constexpr Duration kMaxDelay = std::chrono::seconds(1);
  static constexpr Duration kLogEvery = std::chrono::minutes(1);

  // now and sleep default to the real clock; tests pass their own.
  AcceptBackoff(std::string name, LogLine log, std::function<Time()> now = {},
                std::function<void(Duration)> sleep = {});

  // Whether the loop goes on after accept failed with err: false when err
  // says the listener is closed; otherwise counts, logs and backs off.
  bool Retry(const Error& err);
  // After a successful accept: false, counted and logged, when the process
  // is past its descriptor budget and the connection is to be closed.
  bool Admit();

  uint64_t failures() const { return failures_.total; }
  uint64_t refusals() const { return refusals_.total; }
  Duration delay() const { return delay_; }

 private:
  // A count logged at most once per kLogEvery.
  struct Counter {
    uint64_t total = 0;
    uint64_t unlogged = 0;
    Time last_logged;
    bool logged = false;
  };
  // Counts one event; true when a line may be logged now.
  bool Count(Counter& c);

  const std::string name_;
  const LogLine log_;
  const std::function<Time()> now_;
  const std::function<void(Duration)> sleep_;
  Duration delay_{0};
  Counter failures_, refusals_;
};

template <typename L, typename Serve>
void AcceptLoop(std::string name, L& listener, Serve&& serve, LogLine log) {
  AcceptBackoff backoff(std::move(name), std::move(log));
  for (;;) {
    auto c = listener.Accept();
    if (!c.ok()) {
      if (!backoff.Retry(c.error())) return;
      continue;
    }
    if (!backoff.Admit()) {
      (void)(*c)->Close();
      continue;
    }
    serve(std::move(*c));
  }
}

}  // namespace halvern::netio
