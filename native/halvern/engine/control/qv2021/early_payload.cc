/*
 * Takes an optional early payload off the front of a stream. The first Read runs readHeader, and
 * racing reads wait in call_once until it returns, so the error is settled before a Read checks
 * it. EarlyPayload never reads the transport: without a Read it waits until ctx ends.
 */
#include "control/qv2021/early_payload.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "types/wire/codec.h"

namespace halvern::qv2021 {
namespace {

constexpr std::array<uint8_t, 5> kMagic = {0xff, 0xff, 0xff, 'Q', 'V'};
constexpr size_t kHeaderBytes = 9;

}  // namespace

void Conn::readHeader() {
  std::array<uint8_t, kHeaderBytes> hdr;
  early_payload_err_ = netio::ReadFull(*transport_, hdr);
  if (!early_payload_err_) {
    if (std::equal(kMagic.begin(), kMagic.end(), hdr.begin())) {
      const uint32_t n = uint32_t{hdr[5]} << 24 | uint32_t{hdr[6]} << 16 | uint32_t{hdr[7]} << 8 | hdr[8];
      if (n > kMaxEarlyPayloadBytes) {
        early_payload_err_ = Error::New("invalid early payload length");
      } else {
        std::string json(n, '\0');
        early_payload_err_ = netio::ReadFull(*transport_, std::span(reinterpret_cast<uint8_t*>(json.data()), n));
        corvcfg::EarlyNoise payload;
        if (!early_payload_err_) early_payload_err_ = wire::Unmarshal(json, &payload);
        if (!early_payload_err_) early_payload_ = payload;
      }
    } else {
      MutexLock lk(mu_);
      stream_head_.assign(reinterpret_cast<const char*>(hdr.data()), hdr.size());
    }
  }
  // Closed last and on failure too, so that waiters see finished fields and get the error instead
  // of hanging.
  early_payload_ready_.Close();
}

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  std::call_once(read_header_once_, [this] { readHeader(); });
  if (early_payload_err_) return early_payload_err_;
  {
    MutexLock lk(mu_);
    // Saved bytes go out before the transport is read again. A 4-byte buf gets them as 4, 4 and 1;
    // the lock keeps racing reads from taking the same bytes.
    if (!stream_head_.empty() && !buf.empty()) {
      const size_t n = std::min(buf.size(), stream_head_.size());
      std::memcpy(buf.data(), stream_head_.data(), n);
      stream_head_.erase(0, n);
      return n;
    }
  }
  return transport_->Read(buf);
}

Error Conn::Close() {
  Error err = transport_->Close();
  std::call_once(close_once_, [this] {
    if (on_close_) on_close_();
  });
  return err;
}

Result<std::optional<corvcfg::EarlyNoise>> Conn::EarlyPayload(const Context& ctx) {
  if (Select(Recv(early_payload_ready_), Recv(ctx.Done())) == 1) return ctx.Err();
  if (early_payload_err_) return early_payload_err_;
  return early_payload_;
}

}  // namespace halvern::qv2021
