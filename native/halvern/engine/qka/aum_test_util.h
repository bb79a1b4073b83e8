// File: qka/aum_test_util.h
//
// Builders of signed update chains for the package's tests and fuzzers:
// keys made from a seed (so hashes repeat from run to run), genesis
// checkpoints and the other kinds, each signed by the keys given; and empty
// stores of either kind.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/check.h"
#include "base/hex.h"
#include "qka/aum.h"
#include "qka/chonk.h"
#include "qka/qka_test_util.h"
#include "types/key/nl.h"

namespace halvern::qka::testutil {

// The same key for the same seed.
inline key::NLPrivate SeededNLKey(uint64_t seed) {
  std::array<uint8_t, 32> s{};
  for (int i = 0; i < 8; ++i) s[i] = static_cast<uint8_t>(seed >> (8 * i));
  s[31] = 0x5e;
  std::array<uint8_t, 32> pk;
  std::array<uint8_t, 64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), s.data());
  key::NLPrivate k;
  HV_CHECK(!k.UnmarshalText("nlpriv:" + HexEncode(sk)), "seeded key does not parse");
  return k;
}

// Adds a signature by each of signers.
inline AUM Signed(AUM a, const std::vector<key::NLPrivate>& signers) {
  for (const key::NLPrivate& k : signers) {
    auto sigs = k.SignAUM(a.SigHash());
    HV_CHECK(sigs.ok(), "signing failed");
    a.Signatures.insert(a.Signatures.end(), sigs->begin(), sigs->end());
  }
  return a;
}

inline State CheckpointState(std::vector<qka::Key> keys, uint64_t id1 = 1, uint64_t id2 = 2) {
  State s;
  s.DisablementValues = {std::vector<uint8_t>(32, 0xd1)};
  s.Keys = std::move(keys);
  s.StateID1 = id1;
  s.StateID2 = id2;
  return s;
}

// A checkpoint; a genesis when parent is absent.
inline AUM CheckpointAUM(std::optional<AUMHash> parent, State s, const std::vector<key::NLPrivate>& signers) {
  AUM a;
  a.MessageKind = AUMKind::kCheckpoint;
  if (parent) a.PrevAUMHash = qka::PrevAUMHash(*parent);
  a.State = std::move(s);
  return Signed(std::move(a), signers);
}

inline AUM AddKeyAUM(const AUMHash& parent, qka::Key k, const std::vector<key::NLPrivate>& signers) {
  AUM a;
  a.MessageKind = AUMKind::kAddKey;
  a.PrevAUMHash = qka::PrevAUMHash(parent);
  a.Key = std::move(k);
  return Signed(std::move(a), signers);
}

inline AUM RemoveKeyAUM(const AUMHash& parent, qkatype::KeyID id, const std::vector<key::NLPrivate>& signers) {
  AUM a;
  a.MessageKind = AUMKind::kRemoveKey;
  a.PrevAUMHash = qka::PrevAUMHash(parent);
  a.KeyID = std::move(id);
  return Signed(std::move(a), signers);
}

inline AUM NoOpAUM(const AUMHash& parent, const std::vector<key::NLPrivate>& signers) {
  AUM a;
  a.MessageKind = AUMKind::kNoOp;
  a.PrevAUMHash = qka::PrevAUMHash(parent);
  return Signed(std::move(a), signers);
}

// A linear chain of n updates signed by signer: checkpoints (trusting the
// signer) at every position divisible by checkpoint_every, no-ops elsewhere.
inline std::vector<AUM> LinearChain(size_t n, size_t checkpoint_every, const key::NLPrivate& signer) {
  std::vector<AUM> out;
  for (size_t i = 0; i < n; ++i) {
    std::optional<AUMHash> parent;
    if (i > 0) parent = out.back().Hash();
    if (i % checkpoint_every == 0) {
      out.push_back(CheckpointAUM(parent, CheckpointState({TrustedKey(signer)}), {signer}));
    } else {
      out.push_back(NoOpAUM(*parent, {signer}));
    }
  }
  return out;
}

inline std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline std::vector<AUMHash> HashesOf(std::span<const AUM> aums) {
  std::vector<AUMHash> out;
  for (const AUM& a : aums) out.push_back(a.Hash());
  return out;
}

// An empty store of type T on clock: in memory, or (FS) in a directory below dir.
template <typename T>
std::shared_ptr<T> NewTestChonk(const std::string& dir, std::shared_ptr<qvtime::Clock> clock) {
  if constexpr (std::is_same_v<T, FS>) {
    auto fs = ChonkDir(dir + "/chonk", std::move(clock));
    HV_CHECK(fs.ok(), "ChonkDir failed");
    return *fs;
  } else {
    return ChonkMem(std::move(clock));
  }
}

// A fresh directory, removed with everything in it at the end of the scope.
class ScopedTempDir {
 public:
  ScopedTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qka-XXXXXX").string();
    HV_CHECK(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp failed");
    path_ = tmpl;
  }
  ~ScopedTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace halvern::qka::testutil
