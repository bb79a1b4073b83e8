// File: platform/ssh/secret.h
//
// `Secret`: a fixed-size buffer of key material (shared secrets, private
// keys, session keys) that wipes itself when destroyed, moved from or
// replaced. It has no text form, no stream operator and no copy, so a secret
// cannot reach a log line or an error text by accident; `view()` hands the
// bytes to the primitive that needs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/ssh/wire.h"

namespace halvern::ssh {

// Readies libsodium (once per process) before the first key is made.
void InitSodium();

class Secret {
 public:
  Secret() = default;
  // n zero bytes.
  explicit Secret(size_t n);
  // A copy of `bytes`; the caller wipes its own copy.
  static Secret CopyOf(ByteView bytes);
  ~Secret() { Wipe(); }

  Secret(Secret&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) { other.size_ = 0; }
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteView view() const { return {data_.get(), size_}; }
  std::span<uint8_t> span() { return {data_.get(), size_}; }

 private:
  void Wipe();

  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace halvern::ssh
