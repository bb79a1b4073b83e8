// File: qka/builder.h
//
// UpdateBuilder: builds a signed run of updates on top of an authority's
// head (added and removed trusted keys), appending a checkpoint when the
// stored chain has grown long since the last one. Made by
// Authority::NewUpdater; used by one task and thrown away after Finalize.
//
// A failed AddKey or RemoveKey leaves the builder as it was. The builder
// does not verify that its signatures suffice: the authority decides that
// when the updates are applied.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "qka/aum.h"
#include "qka/chonk.h"
#include "qka/key.h"
#include "qka/signer.h"
#include "qka/state.h"

namespace halvern::qka {

class Authority;

// A checkpoint is due once this many updates follow the last one.
inline constexpr int kCheckpointEvery = 50;

class UpdateBuilder {
 public:
  // authority must outlive the builder; signer may be null (unsigned updates).
  UpdateBuilder(const Authority& authority, std::shared_ptr<const Signer> signer);

  Error AddKey(const Key& key);
  Error RemoveKey(std::span<const uint8_t> key_id);
  // The built updates (and a checkpoint when one is due), oldest first.
  Result<std::vector<AUM>> Finalize(Chonk& storage);

 private:
  Error mkUpdate(AUM update);
  Error generateCheckpoint();

  const Authority* authority_;
  std::shared_ptr<const Signer> signer_;
  State pendingState_;
  AUMHash lastHash_;
  std::vector<AUM> updates_;
};

}  // namespace halvern::qka
