// File: ipn/ipnlocal/state_batch.h
//
// Several state-store writes that stand or fall together: a profile change
// touches the profile table, the profile's preferences and the current
// profile pointer, and a failure part-way must not leave the store half
// changed while memory keeps the old state.
//
//   StateBatch batch(store, logf);
//   if (Error err = batch.Write("_profiles", json)) return err;  // undone
//   if (Error err = batch.Write(key, prefs)) return err;         // undone
//   batch.Keep();
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipn/state_store.h"
#include "types/logger/logger.h"

namespace halvern::ipnlocal {

class StateBatch {
 public:
  StateBatch(ipn::StateStore& store, logger::Logf logf) : store_(store), logf_(std::move(logf)) {}
  StateBatch(const StateBatch&) = delete;
  StateBatch& operator=(const StateBatch&) = delete;
  // Puts back every value written, newest first, unless Keep was called.
  ~StateBatch();

  // Writes value (nullopt removes the key) unless the key already holds the
  // same bytes, an empty value counting as absent. On an error nothing of
  // this write happened.
  Error Write(const ipn::StateKey& key, std::optional<std::string_view> value);
  void Keep() { undo_.clear(); }

 private:
  ipn::StateStore& store_;
  logger::Logf logf_;
  // Each changed key with the value it held before (nullopt: absent).
  std::vector<std::pair<ipn::StateKey, std::optional<std::string>>> undo_;
};

}  // namespace halvern::ipnlocal
