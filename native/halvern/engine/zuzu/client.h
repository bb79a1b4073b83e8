// File: zuzu/client.h
//
// The frame client: the relay protocol on one established, upgraded stream
// to one relay server. It performs the key handshake, sends packets, pings,
// pongs, the home-relay flag and the watch request, and turns server frames
// into ReceivedMessage values. It never dials, reconnects or closes the
// connection; its owner does.
//
// Writes may come from any task (they take the write mutex). Recv is for
// one task at a time: a ReceivedPacket's data is a view into the read
// buffer, valid until the next Recv. The first receive error is kept and
// returned by every later Recv and LocalAddr.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "net/netio/conn.h"
#include "qvtime/clock.h"
#include "qvtime/rate/rate.h"
#include "types/key/node.h"
#include "types/key/zuzu.h"
#include "types/logger/logger.h"
#include "zuzu/bufio.h"
#include "zuzu/messages.h"

namespace halvern::zuzu {

inline constexpr Duration kRecvTimeout = 120 * kSecond;

// "packet dropped by send rate limit", inside "zuzu.Send: %w": the packet
// was not sent, the connection is fine.
const Error& ErrRateLimited();

struct ClientOptions {
  key::ZUZUMesh mesh_key;
  // Non-zero: the server's key is known (from its certificate) and no
  // server-key frame is read.
  key::NodePublic server_pub;
  bool can_ack_pings = false;
  bool is_prober = false;
  std::string app_name;  // must pass ValidAppName
  std::shared_ptr<qvtime::Clock> clock;  // none: the system clock
};

class Client {
 public:
  // Runs the handshake on nc through br/bw (shared with the HTTP exchange
  // that preceded, so bytes it buffered are not lost). Does not wait for the
  // server's info; that arrives through Recv.
  static Result<std::unique_ptr<Client>> New(const key::NodePrivate& priv, std::shared_ptr<netio::Conn> nc,
                                             std::shared_ptr<BufReader> br, std::shared_ptr<BufWriter> bw,
                                             logger::Logf logf, ClientOptions opts);

  const key::NodePublic& ServerPublicKey() const { return server_key_; }
  const key::NodePublic& PublicKey() const { return public_key_; }

  // Over 65536 bytes: "packet too big: %d". Every error is "zuzu.Send: %w";
  // ErrRateLimited when the server's rate limit refused the packet.
  Error Send(const key::NodePublic& dst, std::span<const uint8_t> pkt) HV_EXCLUDES(wmu_);
  Error SendPing(const PingData& data) HV_EXCLUDES(wmu_);
  Error SendPong(const PingData& data) HV_EXCLUDES(wmu_);
  Error NotePreferred(bool preferred) HV_EXCLUDES(wmu_);
  Error WatchConnectionChanges() HV_EXCLUDES(wmu_);

  // The next message; blocks up to 120 s for a frame. Errors are
  // "zuzu.Recv: %w" and permanent.
  Result<ReceivedMessage> Recv() HV_EXCLUDES(err_mu_, wmu_);
  Result<netip::AddrPort> LocalAddr() const HV_EXCLUDES(err_mu_);

 private:
  Client(const key::NodePrivate& priv, std::shared_ptr<netio::Conn> nc, std::shared_ptr<BufReader> br,
         std::shared_ptr<BufWriter> bw, logger::Logf logf, ClientOptions opts);

  Error RecvServerKey();
  Error SendClientKey();
  Error WriteSmallFrame(FrameType t, std::span<const uint8_t> payload) HV_EXCLUDES(wmu_);
  // One frame, or nullopt for a frame that is skipped.
  Result<std::optional<ReceivedMessage>> ReadOne() HV_EXCLUDES(wmu_);
  Result<ReceivedMessage> ParseServerInfo(std::span<const uint8_t> payload) HV_EXCLUDES(wmu_);
  std::optional<ReceivedMessage> ParsePeerPresent(std::span<const uint8_t> p);

  const key::NodePrivate private_key_;
  const key::NodePublic public_key_;
  key::NodePublic server_key_;
  const logger::Logf logf_;
  const std::shared_ptr<netio::Conn> nc_;
  const std::shared_ptr<BufReader> br_;
  const ClientOptions opts_;
  qvtime::DefaultClock clock_;

  Mutex wmu_;
  const std::shared_ptr<BufWriter> bw_;  // written only under wmu_
  std::unique_ptr<rate::Limiter> rate_ HV_GUARDED_BY(wmu_);

  // Owned by the one receiving task.
  size_t peeked_ = 0;
  std::vector<uint8_t> big_frame_;

  mutable Mutex err_mu_;
  Error read_err_ HV_GUARDED_BY(err_mu_);
};

}  // namespace halvern::zuzu
