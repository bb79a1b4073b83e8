/*
 * Turns a record codec and a raw connection into a plain byte stream. Read pulls bytes into the
 * decoder until a record yields plaintext, then hands it out piecemeal; Write cuts its input into
 * chunks, sealing and sending one at a time. Each direction has its own lock and state, so a
 * failure in one leaves the other working.
 */
#include "control/controlbase/conn.h"

#include <algorithm>
#include <cstring>

namespace halvern::controlbase {

Conn::Conn(std::shared_ptr<netio::Conn> conn, Handshake hs)
    : conn_(std::move(conn)),
      version_(hs.version),
      peer_(hs.peer),
      handshake_hash_(hs.handshake_hash),
      rx_(std::move(hs.codec.decoder)),
      tx_(std::move(hs.codec.encoder)) {}

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  MutexLock l(rx_mu_);
  if (!rx_) return netio::ErrClosed();
  while (plaintext_.empty()) {
    HV_ASSIGN_OR_RETURN(bool got, rx_->Next(&plaintext_));
    if (got) continue;  // an empty record is consumed, and reading goes on
    HV_ASSIGN_OR_RETURN(size_t n, conn_->Read(rx_->ReadSpace()));
    rx_->Commit(n);
  }
  const size_t n = std::min(buf.size(), plaintext_.size());
  std::memcpy(buf.data(), plaintext_.data(), n);
  // The rest stays in the decoder's buffer; Next is not called again until it is used up, which
  // keeps the span valid.
  plaintext_ = plaintext_.subspan(n);
  return n;
}

Result<size_t> Conn::Write(std::span<const uint8_t> buf) {
  MutexLock l(tx_mu_);
  // Checked before tx_, so the original cause is still reported after Close.
  if (tx_err_) return tx_err_;
  if (!tx_) return netio::ErrClosed();
  if (buf.empty()) return size_t{0};
  PooledBuffer rec = PooledBuffer::Get();
  const std::span<uint8_t> out(rec.data(), kMaxMessageSize);
  size_t sent = 0;
  while (sent < buf.size()) {
    // 10000 bytes go out as chunks of 4077, 4077 and 1846.
    const size_t chunk = std::min(kMaxPlaintextSize, buf.size() - sent);
    Result<size_t> size = tx_->Seal(buf.subspan(sent, chunk), out);
    if (!size.ok()) {
      tx_err_ = size.error();
      tx_.reset();
      return tx_err_;
    }
    Result<size_t> w = conn_->Write(out.first(*size));
    if (!w.ok()) {
      // The counter has already moved for a record the peer may not have whole, so sending cannot
      // resume.
      tx_err_ = MakeError<errPartialWrite>(w.error());
      tx_.reset();
      return w.error();
    }
    sent += chunk;
  }
  return sent;
}

Error Conn::Close() {
  Error err = conn_->Close();
  {
    MutexLock l(rx_mu_);
    rx_.reset();
    plaintext_ = {};
  }
  {
    MutexLock l(tx_mu_);
    tx_.reset();
  }
  return err;
}

void Conn::SetSendCounterForTest(uint64_t c) {
  MutexLock l(tx_mu_);
  if (tx_) tx_->cipher().SetCounterForTest(c);
}

}  // namespace halvern::controlbase
