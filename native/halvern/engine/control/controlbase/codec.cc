/*
 * Frames plaintext as records of a type byte, a two-byte big-endian length and the ciphertext with
 * its tag, and takes such records apart again. On the receiving side, bytes enter through
 * ReadSpace and Commit, and Next decrypts them in place, one whole record per call. When Next
 * answers false it has made room at the buffer's tail, or released the buffer if nothing is left.
 */
#include "control/controlbase/codec.h"

#include <cstring>

#include "base/sprintf.h"
#include "net/netio/conn.h"

namespace halvern::controlbase {

Result<size_t> RecordEncoder::Seal(std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  HV_CHECK(plaintext.size() <= kMaxPlaintextSize && out.size() >= kHeaderSize + plaintext.size() + kTagSize,
           "controlbase: record does not fit");
  const size_t len = plaintext.size() + kTagSize;
  // Runs before the header is written, so plaintext that overlaps the header bytes of out is moved
  // away first.
  if (plaintext.data() != out.data() + kHeaderSize && !plaintext.empty()) {
    std::memmove(out.data() + kHeaderSize, plaintext.data(), plaintext.size());
  }
  HV_RETURN_IF_ERROR(cipher_.Seal(out.subspan(kHeaderSize, plaintext.size()), out.data() + kHeaderSize));
  out[0] = kMsgTypeRecord;
  out[1] = uint8_t(len >> 8);
  out[2] = uint8_t(len);
  return kHeaderSize + len;
}

Result<bool> RecordDecoder::Next(std::span<const uint8_t>* plaintext) {
  *plaintext = {};
  if (closed_) return netio::ErrClosed();
  if (sticky_) return sticky_;
  const size_t avail = n_ - next_;
  if (avail >= kHeaderSize) {
    uint8_t* rec = buf_.data() + next_;
    // Judged from the header alone, without waiting for the body: a length of 4094 gives 4097 and
    // is refused.
    const size_t size = kHeaderSize + (size_t(rec[1]) << 8 | rec[2]);
    if (size > kMaxMessageSize) {
      sticky_ = MakeError<errReadTooBig>(size);
      return sticky_;
    }
    if (avail >= size) {
      next_ += size;
      return Decrypt(std::span<uint8_t>(rec, size), plaintext);
    }
  }
  // Moving the partial record to the front guarantees free space behind it, since it is shorter
  // than 4096 bytes.
  if (next_ > 0) {
    std::memmove(buf_.data(), buf_.data() + next_, avail);
    n_ = avail;
    next_ = 0;
  }
  if (n_ == 0) buf_.reset();
  return false;
}

Result<bool> RecordDecoder::Decrypt(std::span<uint8_t> record, std::span<const uint8_t>* plaintext) {
  // Returns without touching the cipher, so a skipped record uses no nonce and the next one still
  // opens.
  if (record[0] != kMsgTypeRecord) {
    return Errorf("received message with unexpected type %d, want %d", record[0], kMsgTypeRecord);
  }
  std::span<uint8_t> ciphertext = record.subspan(kHeaderSize);
  if (Error err = cipher_.Open(ciphertext, ciphertext.data())) {
    if (Is(err, ErrMessageAuthentication())) {
      closed_ = true;
      buf_.reset();
      n_ = next_ = 0;
    }
    return err;
  }
  *plaintext = ciphertext.first(ciphertext.size() - kTagSize);
  return true;
}

std::span<uint8_t> RecordDecoder::ReadSpace() {
  if (!buf_) return std::span<uint8_t>(hdr_, kHeaderSize);
  return std::span<uint8_t>(buf_.data() + n_, kMaxMessageSize - n_);
}

void RecordDecoder::Commit(size_t n) {
  if (buf_) {
    n_ += n;
    return;
  }
  buf_ = PooledBuffer::Get();
  std::memcpy(buf_.data(), hdr_, n);
  n_ = n;
  next_ = 0;
}

}  // namespace halvern::controlbase
