// File: ipn/state_store.h
//
// The engine's persistent key-value memory as the rest of the engine sees
// it: two operations over byte-string values, with an absent value (as
// opposed to an empty one) meaning "no such key".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "net/netx/netx.h"

namespace halvern::ipn {

// Keys compare byte for byte; there is no normalisation.
using StateKey = std::string;

// The one error every store returns for an absent key; compare with Is.
const Error& ErrStateNotExist();

class StateStore {
 public:
  virtual ~StateStore() = default;
  // A copy of the stored value, or ErrStateNotExist.
  virtual Result<std::string> ReadState(const StateKey& key) = 0;
  // Stores a copy of value; nullopt removes the key.
  virtual Error WriteState(const StateKey& key, std::optional<std::string_view> value) = 0;
};

// Implemented by a store that reaches its storage over the network: the
// backend hands it the system's dialer before using it. Neither the file
// store nor the memory store implements it.
class StateStoreDialerSetter {
 public:
  virtual ~StateStoreDialerSetter() = default;
  virtual void SetDialer(netx::DialFunc dial) = 0;
};

// Writes value unless the store already holds the same bytes (an empty and
// an absent value count as equal), so unchanged values never rewrite a file.
Error WriteState(StateStore& store, const StateKey& key, std::string_view value);

// The value as a signed decimal integer; the store's error unchanged.
Result<int64_t> ReadStoreInt(StateStore& store, const StateKey& key);
Error PutStoreInt(StateStore& store, const StateKey& key, int64_t value);

}  // namespace halvern::ipn
