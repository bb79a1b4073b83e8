/*
 * Computes the digest through OpenSSL's one-shot call and checks both its return code and the
 * length it reports.
 */
#include "qka/blake2s.h"

#include <openssl/evp.h>

#include "base/check.h"

namespace halvern::qka {

std::array<uint8_t, 32> Blake2s256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out;
  unsigned int n = 0;
  HV_CHECK(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_blake2s256(), nullptr) == 1 && n == out.size(),
           "BLAKE2s-256 failed");
  return out;
}

}  // namespace halvern::qka
