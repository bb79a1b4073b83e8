#include "platform/ssh/secret.h"

#include <sodium.h>

#include <algorithm>

#include "base/check.h"

namespace halvern::ssh {

void InitSodium() {
  static const bool ready = sodium_init() >= 0;
  HV_CHECK(ready, "sodium_init failed");
}

Secret::Secret(size_t n) : data_(n ? std::make_unique<uint8_t[]>(n) : nullptr), size_(n) {}

Secret Secret::CopyOf(ByteView bytes) {
  Secret s(bytes.size());
  std::copy(bytes.begin(), bytes.end(), s.data());
  return s;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Wipe();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

void Secret::Wipe() {
  if (data_) sodium_memzero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

}  // namespace halvern::ssh
