// File: ipn/store/mem/mem.h
//
// A state store that keeps its contents only for the life of the process.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "ipn/state_store.h"
#include "types/logger/logger.h"

namespace halvern::ipn::store::mem {

class Store final : public StateStore {
 public:
  std::string String() const { return "mem.Store"; }
  Result<std::string> ReadState(const StateKey& key) override;
  Error WriteState(const StateKey& key, std::optional<std::string_view> value) override;

 private:
  Mutex mu_;
  std::map<StateKey, std::string> cache_ HV_GUARDED_BY(mu_);
};

// A new empty store; both arguments are ignored and it never fails.
Result<std::shared_ptr<StateStore>> New(logger::Logf logf, const std::string& path);

}  // namespace halvern::ipn::store::mem
