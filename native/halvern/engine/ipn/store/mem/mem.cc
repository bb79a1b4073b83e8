/*
 * Keeps the pairs in a map under one mutex and touches no disk.
 */
#include "ipn/store/mem/mem.h"

namespace halvern::ipn::store::mem {

Result<std::string> Store::ReadState(const StateKey& key) {
  MutexLock l(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return ErrStateNotExist();
  return it->second;
}

Error Store::WriteState(const StateKey& key, std::optional<std::string_view> value) {
  MutexLock l(mu_);
  // Only an absent value removes the key; an empty one is stored, so ReadState then returns "" and
  // not ErrStateNotExist.
  if (!value) {
    cache_.erase(key);
  } else {
    cache_[key].assign(*value);
  }
  return Error();
}

Result<std::shared_ptr<StateStore>> New(logger::Logf, const std::string&) {
  return std::shared_ptr<StateStore>(std::make_shared<Store>());
}

}  // namespace halvern::ipn::store::mem
