// File: devnet/zuzu/server.h
//
// The relay server's frame protocol: the local mesh's stand-in for the
// relay service. Accept takes one upgraded stream (TLS or plain, after the
// HTTP exchange) and runs its session to the end:
//
//   server key frame -> client info (sealed to us, must open with the key it
//   claims) -> sealed server info -> frames until the stream breaks.
//
// Packets go to the connected client of the destination key, or the sender
// hears "peer gone, not here". A newer connection of a key replaces the
// older one, which is closed. Keep-alives go out every keep_alive interval.
// Watch requests count only from clients presenting this server's mesh key.
//
// Every frame for a client goes through its send queue, which a writer task
// of that session alone drains: a sender never waits for another client's
// stream. A full queue drops the frame (counted); a write that takes longer
// than write_timeout ends the session. So a client that stops reading loses
// its own traffic and then its connection, and delays nobody else.
//
// Thread safety: every method may be called from any task. Close closes
// every session's stream; each Accept then returns after joining its own
// writer task.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "net/netio/conn.h"
#include "types/key/node.h"
#include "types/key/zuzu.h"
#include "types/logger/logger.h"
#include "zuzu/bufio.h"
#include "zuzu/frame.h"

namespace halvern::devzuzu {

struct ServerOptions {
  key::ZUZUMesh mesh_key;  // zero: no client may watch connections
  // Announced in the server info; 0: no limit.
  int64_t token_bucket_bytes_per_second = 0;
  int64_t token_bucket_bytes_burst = 0;
  Duration keep_alive = 60 * kSecond;
  // From the server key frame to the client info's end.
  Duration handshake_timeout = 10 * kSecond;
  // Frames a client's queue holds, packets and other frames each.
  size_t send_queue_depth = 32;
  Duration write_timeout = 2 * kSecond;
  logger::Logf logf;
};

class Server {
 public:
  Server(key::NodePrivate priv, ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const key::NodePublic& PublicKey() const { return public_key_; }

  // Runs one client's session on an upgraded stream; returns when it ends
  // (with the reason). br holds any bytes already read past the HTTP head.
  Error Accept(std::shared_ptr<netio::Conn> conn, std::shared_ptr<zuzu::BufReader> br);

  // Sends one frame to the connected client of `to`; for tests that need
  // server frames the protocol sends rarely (keep-alive, peer gone, peer
  // present, health, restarting). An error when `to` is not connected.
  Error Inject(const key::NodePublic& to, zuzu::FrameType type, std::span<const uint8_t> payload)
      HV_EXCLUDES(mu_);
  // Whether a client of that key is connected (its handshake done).
  bool IsConnected(const key::NodePublic& k) const HV_EXCLUDES(mu_);

  // Frames dropped so far because their client's send queue was full.
  uint64_t FramesDropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Ends every session; later Accepts fail at once.
  void Close() HV_EXCLUDES(mu_);

 private:
  class Session;

  Result<std::shared_ptr<Session>> Handshake(std::shared_ptr<netio::Conn> conn, std::shared_ptr<zuzu::BufReader> br);
  Error Serve(const std::shared_ptr<Session>& s);
  void Register(const std::shared_ptr<Session>& s) HV_EXCLUDES(mu_);
  void Unregister(const std::shared_ptr<Session>& s) HV_EXCLUDES(mu_);
  // Queues a packet for its destination, or tells the sender it is not here.
  void Forward(Session& from, std::span<const uint8_t> payload) HV_EXCLUDES(mu_);
  void StartWatching(const std::shared_ptr<Session>& s) HV_EXCLUDES(mu_);
  std::shared_ptr<Session> Find(const key::NodePublic& k) const HV_EXCLUDES(mu_);

  const key::NodePrivate private_key_;
  const key::NodePublic public_key_;
  const ServerOptions opts_;
  std::atomic<uint64_t> dropped_{0};

  mutable Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  std::map<key::NodePublic, std::shared_ptr<Session>> clients_ HV_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Session>> watchers_ HV_GUARDED_BY(mu_);
  // Every session still inside Accept, replaced ones included.
  std::vector<std::shared_ptr<Session>> live_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::devzuzu
