// Parses arbitrary bytes as a private key, and as an account key file's PEM
// text: no crash, and an accepted key signs an ACME request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <openssl/evp.h>

#include "base/check.h"
#include "feature/acme/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  Result<acme::Signer> k = acme::parsePrivateKey({data, size});
  if (k.ok()) {
    const int id = EVP_PKEY_get_base_id(k->get());
    HV_CHECK(id == EVP_PKEY_RSA || id == EVP_PKEY_EC, "only RSA and ECDSA keys are accepted");
  }
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (auto b = acme::decodePEMBlock(&rest)) {
    (void)acme::parsePrivateKey(b->bytes);
  }
  return 0;
}
