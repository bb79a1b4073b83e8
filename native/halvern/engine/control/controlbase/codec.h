// File: control/controlbase/codec.h
//
// The record layer without I/O: `RecordEncoder` seals plaintext into records
// in the caller's buffer; `RecordDecoder` takes the incoming byte stream in
// whatever pieces it arrives and yields the plaintext of each record. `Conn`
// runs both over a connection; a caller that does its own I/O (many
// simulated clients on one task, say) takes the `Codec` of a finished
// handshake instead.
//
//   // sending
//   uint8_t rec[kMaxMessageSize];
//   HV_ASSIGN_OR_RETURN(size_t n, enc.Seal(chunk, rec));   // chunk <= 4077
//   bytes write(rec, n);
//
//   // receiving
//   std::span<const uint8_t> pt;
//   for (;;) {
//     HV_ASSIGN_OR_RETURN(bool got, dec.Next(&pt));
//     if (got) break;                                   // pt: one record's
//     plaintext std::span<uint8_t> space = dec.ReadSpace();
//     dec.Commit(read(space));                          // at least one byte
//   }
//
// Each object is used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "control/controlbase/buf_pool.h"
#include "control/controlbase/cipher.h"
#include "control/controlbase/messages.h"

namespace halvern::controlbase {

class RecordEncoder {
 public:
  explicit RecordEncoder(RecordCipher cipher) : cipher_(std::move(cipher)) {}

  // Seals `plaintext` (at most kMaxPlaintextSize bytes) as one record at the
  // start of `out`, which holds at least plaintext.size() + 19 bytes, and
  // returns the record's size. The plaintext may already lie at
  // out[kHeaderSize] (sealed in place, no copy). errCipherExhausted() once
  // the counter is spent.
  Result<size_t> Seal(std::span<const uint8_t> plaintext, std::span<uint8_t> out);

  RecordCipher& cipher() { return cipher_; }

 private:
  RecordCipher cipher_;
};

class RecordDecoder {
 public:
  explicit RecordDecoder(RecordCipher cipher) : cipher_(std::move(cipher)) {}

  // Decrypts the next record that is buffered whole. True with `plaintext`
  // set to its bytes (possibly none; valid until the next call of Next or
  // ReadSpace); false when more bytes are needed. Errors:
  //   - "received message with unexpected type %d, want %d": the record is
  //     skipped, the next call goes on after it;
  //   - errReadTooBig: the stream cannot go on; every later call fails so;
  //   - ErrMessageAuthentication(): the decoder closes; every later call
  //     fails with netio::ErrClosed();
  //   - errCipherExhausted().
  Result<bool> Next(std::span<const uint8_t>* plaintext);

  // Where the next bytes of the stream go, after Next answered false: up to
  // 3 bytes while no buffer is held (so that waiting holds none), else the
  // free part of the buffer, which may take several records at once.
  std::span<uint8_t> ReadSpace();
  // n bytes (at least one) were written at the start of ReadSpace().
  void Commit(size_t n);

  // Whether a pool buffer is held.
  bool HoldsBuffer() const { return static_cast<bool>(buf_); }
  RecordCipher& cipher() { return cipher_; }

 private:
  Result<bool> Decrypt(std::span<uint8_t> record, std::span<const uint8_t>* plaintext);

  RecordCipher cipher_;
  PooledBuffer buf_;
  size_t n_ = 0;     // valid bytes in buf_
  size_t next_ = 0;  // start of the next unprocessed record in buf_
  // Takes the first bytes of a record while no buffer is held.
  uint8_t hdr_[kHeaderSize] = {};
  bool closed_ = false;
  Error sticky_;
};

// Both directions of one end of a finished handshake.
struct Codec {
  RecordEncoder encoder;
  RecordDecoder decoder;
};

}  // namespace halvern::controlbase
