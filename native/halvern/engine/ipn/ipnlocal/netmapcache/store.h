// File: ipn/ipnlocal/netmapcache/store.h
//
// Where the network-map cache keeps its entries: small byte values by key.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "runtime/context.h"

namespace halvern::netmapcache {

// "storage key not found"; Load wraps it.
const Error& ErrKeyNotFound();
// "netmap cache is not available": nothing usable is cached.
const Error& ErrCacheNotAvailable();

class Storage {
 public:
  virtual ~Storage() = default;
  // Calls yield(key, nil) for each key beginning with prefix until it answers
  // false; a failure is reported once as yield("", err) and ends the walk.
  virtual void List(const Context& ctx, std::string_view prefix,
                    const std::function<bool(const std::string& key, const Error& err)>& yield) = 0;
  virtual Result<std::string> Load(const Context& ctx, const std::string& key) = 0;
  // A missing key is not an error.
  virtual Error Remove(const Context& ctx, const std::string& key) = 0;
  virtual Error Store(const Context& ctx, const std::string& key, std::string_view value) = 0;
};

}  // namespace halvern::netmapcache
