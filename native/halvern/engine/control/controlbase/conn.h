// File: control/controlbase/conn.h
//
// `Conn`: the encrypted byte stream of a finished control handshake, over an
// underlying connection it owns. Everything written is cut into records of
// at most 4077 plaintext bytes, sealed and written with one write per
// record; everything read is checked and decrypted record by record
// (codec.h has the record layer itself).
//
// Concurrency: one reader and one writer may run at once. Reads hold only
// the receive lock (also while blocked on the underlying connection), writes
// only the send lock; concurrent reads, or writes, wait for each other.
// `Close` may be called from any task: it closes the underlying connection
// first, which ends a blocked read or write, and only then takes each lock
// in turn to drop that direction's cipher.
//
// Failures, each for one direction only:
//   - receiving: a record that does not authenticate closes the receive
//     side (later reads: netio::ErrClosed()); an oversized record
//     (errReadTooBig) ends reading for good, every later read returning the
//     same error; a record of another type is skipped with an error;
//     errors of the underlying connection are returned unchanged and keep
//     what was buffered.
//   - sending: a failed underlying write, or a spent counter, closes the
//     send side; later writes return errPartialWrite (wrapping the write's
//     error) or errCipherExhausted() again.
// There is no re-keying.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/mutex.h"
#include "control/controlbase/codec.h"
#include "control/controlbase/symmetric_state.h"
#include "net/netio/conn.h"
#include "types/key/machine.h"

namespace halvern::controlbase {

// What a finished handshake gives one end: the peer it was made with, the
// final handshake hash and the record codec of both directions.
struct Handshake {
  uint16_t version = 0;
  // The other end's static machine key: the server's for a client, the
  // client's proven key for the server.
  key::MachinePublic peer;
  Hash32 handshake_hash{};
  Codec codec;
};

class Conn final : public netio::Conn {
 public:
  // Takes ownership of `conn`; both counters start where the codec's are.
  Conn(std::shared_ptr<netio::Conn> conn, Handshake hs);

  // Conn implementation.
  // Plaintext bytes from at most one record.
  Result<size_t> Read(std::span<uint8_t> buf) override HV_EXCLUDES(rx_mu_);
  // The count of plaintext bytes sent; an empty write sends nothing.
  Result<size_t> Write(std::span<const uint8_t> buf) override HV_EXCLUDES(tx_mu_);
  using netio::Conn::Write;
  // The underlying connection's close result.
  Error Close() override HV_EXCLUDES(rx_mu_, tx_mu_);
  // Half-closes the underlying connection: the peer reads EOF.
  Error CloseWrite() override { return conn_->CloseWrite(); }
  Error SetReadDeadline(Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return conn_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

  uint16_t ProtocolVersion() const { return version_; }
  const key::MachinePublic& Peer() const { return peer_; }
  const Hash32& HandshakeHash() const { return handshake_hash_; }

  // Moves the send counter (nonce exhaustion tests).
  void SetSendCounterForTest(uint64_t c) HV_EXCLUDES(tx_mu_);

 private:
  const std::shared_ptr<netio::Conn> conn_;
  const uint16_t version_;
  const key::MachinePublic peer_;
  const Hash32 handshake_hash_;

  Mutex rx_mu_;
  // Absent after Close.
  std::optional<RecordDecoder> rx_ HV_GUARDED_BY(rx_mu_);
  // Decrypted bytes of the current record not yet returned (in rx_'s buffer).
  std::span<const uint8_t> plaintext_ HV_GUARDED_BY(rx_mu_);

  Mutex tx_mu_;
  // Absent after Close or a failed write.
  std::optional<RecordEncoder> tx_ HV_GUARDED_BY(tx_mu_);
  Error tx_err_ HV_GUARDED_BY(tx_mu_);
};

}  // namespace halvern::controlbase
