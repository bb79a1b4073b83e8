/*
 * Collects input in the 64-byte buffer x_ and passes it to an OpenSSL SHA-256 context. nx_ counts
 * the pending bytes; Flush hands them over, and Sum32 flushes before it finishes a copy of the
 * context.
 */
#include "util/hashx/hashx.h"

#include <openssl/evp.h>

#include <cstring>

#include "base/check.h"

namespace halvern::hashx {

Block512::Block512() : ctx_(EVP_MD_CTX_new()) {
  HV_CHECK(ctx_ != nullptr, "hashx: out of memory");
  Reset();
}

Block512::~Block512() { EVP_MD_CTX_free(ctx_); }

void Block512::Reset() {
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  nx_ = 0;
}

void Block512::Flush() {
  if (nx_ > 0) EVP_DigestUpdate(ctx_, x_.data(), nx_);
  nx_ = 0;
}

void Block512::Slow(uint64_t v, int n) {
  for (int i = 0; i < n; ++i) {
    // The buffer may be left full by an earlier write, so room is made before storing, not after.
    if (nx_ == kBlock) Flush();
    x_[nx_++] = static_cast<uint8_t>(v >> (8 * i));
  }
}

void Block512::HashBytes(std::span<const uint8_t> b) {
  if (b.empty()) return;  // its data may be null, which memcpy must not see
  // With 60 bytes pending and 70 given, 4 fill the buffer and flush it, 64 go straight to the hash
  // and 2 stay pending.
  if (nx_ > 0) {
    const size_t n = std::min(b.size(), kBlock - nx_);
    std::memcpy(x_.data() + nx_, b.data(), n);
    nx_ += n;
    b = b.subspan(n);
    if (nx_ == kBlock) Flush();
  }
  const size_t whole = b.size() - b.size() % kBlock;
  if (whole > 0) {
    EVP_DigestUpdate(ctx_, b.data(), whole);
    b = b.subspan(whole);
  }
  // Bytes left here mean the buffer is empty, so they can start at its front.
  if (!b.empty()) {
    std::memcpy(x_.data(), b.data(), b.size());
    nx_ = b.size();
  }
}

std::array<uint8_t, 32> Block512::Sum32() {
  Flush();
  // Finish a copy: the digest must not end the running hash.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  HV_CHECK(copy != nullptr && EVP_MD_CTX_copy_ex(copy, ctx_) == 1, "hashx: out of memory");
  std::array<uint8_t, 32> d;
  EVP_DigestFinal_ex(copy, d.data(), nullptr);
  EVP_MD_CTX_free(copy);
  return d;
}

void Block512::Sum(std::string& out) {
  const auto d = Sum32();
  out.append(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace halvern::hashx
