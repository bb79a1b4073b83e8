// File: qka/signer.h
//
// Signer: what signs network-lock update messages. NLPrivate keys sign
// through KeySigner.
#pragma once

#include <vector>

#include "base/result.h"
#include "types/key/nl.h"
#include "types/qkatype/qkatype.h"

namespace halvern::qka {

class Signer {
 public:
  virtual ~Signer() = default;
  virtual Result<std::vector<qkatype::Signature>> SignAUM(const qkatype::AUMSigHash& hash) const = 0;
};

class KeySigner final : public Signer {
 public:
  explicit KeySigner(key::NLPrivate k) : key_(std::move(k)) {}
  Result<std::vector<qkatype::Signature>> SignAUM(const qkatype::AUMSigHash& hash) const override {
    return key_.SignAUM(hash);
  }

 private:
  key::NLPrivate key_;
};

}  // namespace halvern::qka
