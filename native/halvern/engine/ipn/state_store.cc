/*
 * Layers compare-before-write and decimal integers over any StateStore, with PutStoreInt going
 * through WriteState so that an unchanged number is not written again.
 */
#include "ipn/state_store.h"

#include <charconv>

#include "base/sprintf.h"

namespace halvern::ipn {

// Allocated once and never freed, so the reference stays usable even while static objects are
// being destroyed.
const Error& ErrStateNotExist() {
  static const Error& e = *new Error(Error::New("no state with given ID"));
  return e;
}

Error WriteState(StateStore& store, const StateKey& key, std::string_view value) {
  Result<std::string> old = store.ReadState(key);
  // A failed read does not end the call; the write is still tried and its result is returned.
  if (old.ok() && *old == value) return Error();
  return store.WriteState(key, value);
}

Result<int64_t> ReadStoreInt(StateStore& store, const StateKey& key) {
  Result<std::string> v = store.ReadState(key);
  if (!v.ok()) return v.error();
  int64_t n = 0;
  const char* begin = v->data();
  const char* end = begin + v->size();
  // from_chars takes no '+', so "+5" is read from the '5'. "+-5" keeps its plus and fails instead
  // of yielding -5, and the size check keeps begin[1] within the value.
  if (v->size() > 1 && begin[0] == '+' && begin[1] != '-') ++begin;  // accepted like a sign
  auto [p, ec] = std::from_chars(begin, end, n);
  if (ec == std::errc::result_out_of_range) {
    return Errorf("strconv.ParseInt: parsing %q: value out of range", *v);
  }
  // p stops at the first unread character, so "12x" is rejected instead of read as 12.
  if (ec != std::errc() || p != end || v->empty()) {
    return Errorf("strconv.ParseInt: parsing %q: invalid syntax", *v);
  }
  return n;
}

Error PutStoreInt(StateStore& store, const StateKey& key, int64_t value) {
  return WriteState(store, key, std::to_string(value));
}

}  // namespace halvern::ipn
