// File: platform/ssh/evp.h
//
// Owning handles for the OpenSSL objects the package uses; each frees (and so
// cleanses) its object when it goes.
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace halvern::ssh {

struct EvpDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpDeleter>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, EvpDeleter>;
using Mac = std::unique_ptr<EVP_MAC, EvpDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, EvpDeleter>;
using PKey = std::unique_ptr<EVP_PKEY, EvpDeleter>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, EvpDeleter>;

}  // namespace halvern::ssh
