/*
 * Applies state-store writes one at a time and records each value it replaces, so destruction
 * without Keep can walk that list backwards and restore the earlier contents.
 */
#include "ipn/ipnlocal/state_batch.h"

namespace halvern::ipnlocal {

StateBatch::~StateBatch() {
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
    if (Error err = store_.WriteState(it->first, it->second)) {
      logf_("restoring %q after a failed write: %v", it->first, err);
    }
  }
}

Error StateBatch::Write(const ipn::StateKey& key, std::optional<std::string_view> value) {
  std::optional<std::string> old;
  if (Result<std::string> r = store_.ReadState(key); r.ok()) {
    old = std::move(*r);
  } else if (!Is(r.error(), ipn::ErrStateNotExist())) {
    return r.error();
  }
  if (old.value_or("") == value.value_or("")) return Error();
  HV_RETURN_IF_ERROR(store_.WriteState(key, value));
  // Recorded only once the store accepted the write, so a failed one leaves nothing to undo.
  undo_.emplace_back(key, std::move(old));
  return Error();
}

}  // namespace halvern::ipnlocal
