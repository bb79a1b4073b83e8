// File: net/connlimit/conn_limiter.h
//
// `Limiter`: caps on the connections a listener holds at once, overall and
// per source, counted from accept to close, so that one caller cannot make
// the process hold a task and buffers for every connection it opens.
//
//   connlimit::Limiter limiter("peerapi", connlimit::kPeerAPI, logf);
//   connlimit::Permit p = limiter.Acquire(peer_stable_id);
//   if (!p) { conn->Close(); continue; }  // refused, counted and logged
//   if (Error err = group.TryGo("peerapi-conn", [conn, p = std::move(p)] { Serve(conn); })) {
//     limiter.Refuse(peer_stable_id, err);  // the permit went with the function
//     conn->Close();
//   }
//
// A source is any key: a peer node's ID for listeners inside the corvnet, an
// address for the rest (IPv4-mapped IPv6 counts as its IPv4 address). A
// refusal is counted and logged at most once a minute per source. A
// `Limiter` is a handle: copies share one set of counts, and permits keep
// those counts alive, so a permit may outlive every handle. Safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/connlimit/limits.h"
#include "net/netip/netip.h"
#include "qvtime/clock.h"
#include "types/logger/logger.h"

namespace halvern::connlimit {

class Permit;

class Limiter {
 public:
  // name prefixes the refusal log lines ("peerapi: ..."); clock, when given,
  // times them.
  explicit Limiter(std::string name, Limits limits = {}, logger::Logf logf = {},
                   std::shared_ptr<qvtime::Clock> clock = nullptr);

  // A permit that holds a slot until it is destroyed, or an empty one when
  // the caps are full (the refusal is counted).
  Permit Acquire(std::string_view source) const;
  Permit Acquire(const netip::Addr& source) const;
  // Counts and logs, as a refusal at the caps is, a connection refused for
  // another reason: no task could start to serve it.
  void Refuse(std::string_view source, const Error& why) const;

  const Limits& limits() const;
  size_t Active() const;
  uint64_t Refused() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class Permit {
 public:
  Permit() = default;
  Permit(Permit&& o) noexcept = default;
  Permit& operator=(Permit&& o) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { Release(); }

  explicit operator bool() const { return state_ != nullptr; }
  // Gives the slot back before the permit ends.
  void Release();

 private:
  friend class Limiter;
  Permit(std::shared_ptr<Limiter::State> state, std::string source)
      : state_(std::move(state)), source_(std::move(source)) {}

  std::shared_ptr<Limiter::State> state_;
  std::string source_;
};

}  // namespace halvern::connlimit
