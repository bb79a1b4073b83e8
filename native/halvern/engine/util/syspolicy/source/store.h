// File: util/syspolicy/source/store.h
//
// `Store`: where policy settings are read from. A store may also offer any of
// the capabilities below; readers find them at run time by asking the store
// object (dynamic_cast), so a store implements only what it has.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "runtime/chan.h"
#include "util/syspolicy/pkey/pkey.h"

namespace halvern::source {

// Reads fail with (or wrap) setting::ErrNoSuchKey or ErrNotConfigured for a
// setting the store does not configure.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<bool> ReadBoolean(const pkey::Key& key) = 0;
  virtual Result<std::string> ReadString(const pkey::Key& key) = 0;
  virtual Result<std::vector<std::string>> ReadStringArray(const pkey::Key& key) = 0;
  virtual Result<uint64_t> ReadUInt64(const pkey::Key& key) = 0;
};

// Held around one full read of every setting.
class Lockable {
 public:
  virtual ~Lockable() = default;
  virtual Error Lock() = 0;
  virtual void Unlock() = 0;
};

// Calls back, on the store's own thread, whenever its settings may have
// changed. The callback never blocks.
class Changeable {
 public:
  virtual ~Changeable() = default;
  // Returns the function that undoes the registration.
  virtual Result<std::function<void()>> RegisterChangeCallback(std::function<void()> callback) = 0;
};

// A store that stops being valid when Done fires.
class Expirable {
 public:
  virtual ~Expirable() = default;
  virtual DoneChan Done() = 0;
};

class Closable {
 public:
  virtual ~Closable() = default;
  virtual Error Close() = 0;
};

// "the policy store has been closed".
const Error& ErrStoreClosed();

}  // namespace halvern::source
