// File: platform/ssh/transport.h
//
// `Transport`: one side of an SSH connection below the connection protocol.
// It exchanges versions, runs the first key exchange, carries messages over
// the binary packet protocol, keeps the transport's own messages to itself
// and re-keys: at the peer's KEXINIT, and on our side once the policy's
// volume (either way), the packet limit or the interval has passed.
//
// Tasks: ReadMessage/ReadPacket are called from one task, the reader, which
// also runs every key exchange to its end inside one call, so an exchange
// never waits for a reader that is busy elsewhere. A re-key of ours starts
// when the reader next asks for a message. The reader never waits for the
// write mutex to start it: a writer in the middle of a packet may itself wait
// for a peer whose reader waits for room to write to us, so our KEXINIT is
// queued, and whoever holds the write mutex next sends it while our reader
// reads on. What the peer sent before its KEXINIT is held (up to
// kMaxHeldDuringRekey) and delivered after the exchange. WritePacket may be called from any task; from our KEXINIT until
// our NEWKEYS it waits. `write_mu_` covers the sequence number, the
// encryption and the socket write of each packet.
//
// Strict key exchange (both sides offered it in the first KEXINITs): the
// peer's KEXINIT must be its first packet, nothing but exchange messages may
// come before the first NEWKEYS, and each NEWKEYS resets that direction's
// sequence number.
//
// Failure: a protocol error is answered with a DISCONNECT (written within a
// short real-time deadline, so a stuck peer cannot hold the reader) and the
// connection closes; every later read returns the same error, and writes
// fail.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "net/netio/conn.h"
#include "platform/ssh/buffered_reader.h"
#include "platform/ssh/key_exchange.h"
#include "platform/ssh/packet_io.h"
#include "platform/ssh/budget.h"
#include "platform/ssh/packet_layer.h"
#include "platform/ssh/rekey_policy.h"
#include "qvtime/clock.h"

namespace halvern::ssh {

class Transport final : public PacketLayer {
 public:
  // What is held during a re-key is also charged to `hold_budget`, when
  // given; past it the connection ends.
  Transport(std::shared_ptr<netio::Conn> conn, ExchangeSide side, RekeyPolicy rekey,
            std::shared_ptr<qvtime::Clock> clock, std::shared_ptr<Budget> hold_budget = nullptr);
  ~Transport() override;

  // Version exchange and the first key exchange; on failure the connection
  // is closed (after a DISCONNECT where the fault is the peer's).
  Error Start();
  // The next message that is not the transport's own: the service messages
  // (5, 6) and everything from 50 on.
  Result<Bytes> ReadMessage();
  // Ends the connection for `err` (a DISCONNECT first for a protocol error)
  // and returns it.
  Error Fail(Error err);

  // PacketLayer implementation. ReadPacket delivers messages from 80 on and
  // drops late authentication messages (RFC 4252 section 5.1).
  Result<Bytes> ReadPacket() override;
  Error WritePacket(ByteView payload) override HV_EXCLUDES(write_mu_);
  Error Disconnect(DisconnectReason reason, std::string_view message) override HV_EXCLUDES(write_mu_);
  Error Close() override HV_EXCLUDES(write_mu_);
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  ByteView SessionID() const override { return session_id_; }

  // Key exchanges finished so far, the first included.
  uint64_t exchanges() const { return exchanges_; }

 private:
  Error RunFirstExchange();
  Result<Bytes> NextMessage();
  // Handles one packet; true when it is a message for the caller.
  Result<bool> Dispatch(const Bytes& msg);
  Error CheckStrict(uint8_t type) const;
  // Starts an exchange: our KEXINIT goes out now, or after the packet a
  // writer is sending (see the top), and holds the writers.
  Error BeginExchange() HV_EXCLUDES(write_mu_);
  Error FlushKexInitLocked() HV_REQUIRES(write_mu_);
  Error OnKexInit(const Bytes& msg);
  Error OnNewKeys();
  Error SendExchange(const std::vector<Bytes>& messages) HV_EXCLUDES(write_mu_);
  void FinishExchangeIfDone();
  bool RekeyDue();
  bool Strict() const { return strict_ || (kex_ && kex_->strict()); }
  Error SendUnimplemented(uint32_t seq) HV_EXCLUDES(write_mu_);
  void SendDisconnect(DisconnectReason reason, std::string_view message) HV_EXCLUDES(write_mu_);
  // Writes one payload, or fails for good once a write has broken the stream.
  Error WriteLocked(ByteView payload) HV_REQUIRES(write_mu_);

  const std::shared_ptr<netio::Conn> conn_;
  ExchangeSide side_;
  const RekeyPolicy rekey_;
  qvtime::DefaultClock clock_;

  // The reader's own.
  BufferedReader in_;
  PacketReader reader_;
  std::unique_ptr<KeyExchange> kex_;
  bool sent_newkeys_ = false;
  bool got_newkeys_ = false;
  bool strict_ = false;
  Time last_exchange_;
  std::deque<Bytes> held_;
  size_t held_bytes_ = 0;
  const std::shared_ptr<Budget> hold_budget_;
  Error read_err_;
  Bytes session_id_;  // set by the first exchange, fixed afterwards

  Mutex write_mu_;
  CondVar writable_;
  PacketWriter writer_ HV_GUARDED_BY(write_mu_);
  bool writes_held_ HV_GUARDED_BY(write_mu_) = false;  // from our KEXINIT to our NEWKEYS
  // Our KEXINIT, waiting for the write mutex: written by the reader before
  // it raises the flag, read by whoever takes the flag down.
  Bytes our_kexinit_;
  std::atomic<bool> kexinit_queued_{false};
  Error write_err_ HV_GUARDED_BY(write_mu_);
  // The writer's counts, for the reader's re-key decision.
  std::atomic<uint64_t> sent_bytes_{0};
  std::atomic<uint64_t> sent_packets_{0};
  std::atomic<uint64_t> exchanges_{0};
};

}  // namespace halvern::ssh
