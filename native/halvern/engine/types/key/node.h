// File: types/key/node.h
//
// Node keys: the node's tunnel identity. Peers know each other by their
// NodePublic; NodePrivate never leaves the node.
//
//   NodePrivate text: "privkey:" + 64 hex digits (shared with MachinePrivate).
//   NodePublic text:  "nodekey:" + 64 hex digits; binary: "np" + 32 bytes.
//
// NodePrivate has no String and no stream output, so neither Sprintf nor a
// log line can print it; only MarshalText/AppendText write it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvern::key {

class NodePublic {
 public:
  static constexpr std::string_view kTypeName = "key.NodePublic";

  NodePublic() = default;  // the zero key: no key

  bool IsZero() const;
  // Bytewise (unsigned) order.
  bool Less(const NodePublic& o) const { return k_ < o.k_; }
  int Compare(const NodePublic& o) const;

  std::string String() const { return MarshalText(); }
  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  Error UnmarshalText(std::string_view text);
  std::vector<uint8_t> MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> b);
  // Appends the 32 raw bytes.
  void AppendTo(std::vector<uint8_t>& out) const;
  std::string UntypedHexString() const;
  // "[" + 5 Base64 characters + "]"; empty for the zero key.
  std::string ShortString() const;
  // "peer(ABCD…WXYZ)", the peer label of tunnel log lines.
  std::string WireGuardGoString() const;
  const std::array<uint8_t, 32>& Raw32() const { return k_; }

  friend bool operator==(const NodePublic&, const NodePublic&) = default;
  friend bool operator<(const NodePublic& a, const NodePublic& b) { return a.k_ < b.k_; }
  size_t Hash() const;

 private:
  friend NodePublic NodePublicFromRaw32(std::span<const uint8_t> raw);
  std::array<uint8_t, 32> k_{};
};

// Aborts with "input has wrong size" unless raw has exactly 32 bytes.
NodePublic NodePublicFromRaw32(std::span<const uint8_t> raw);
// 64 hex digits without a prefix.
Result<NodePublic> ParseNodePublicUntyped(std::string_view hex);
// The key with its first 6 bytes replaced by the expired-key marker (whose
// Base64 form begins "bad01dd0").
NodePublic NodePublicWithBadOldPrefix(const NodePublic& k);

class NodePrivate {
 public:
  static constexpr std::string_view kTypeName = "key.NodePrivate";

  NodePrivate() = default;
  NodePrivate(const NodePrivate&) = default;
  NodePrivate& operator=(const NodePrivate&) = default;
  ~NodePrivate();

  // Constant time.
  bool IsZero() const;
  bool Equal(const NodePrivate& o) const;
  // Aborts for the zero key.
  NodePublic Public() const;

  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  // On error the key is unchanged.
  Error UnmarshalText(std::string_view text);

  // nonce(24) || box(clear) to peer; aborts when either key is zero.
  std::vector<uint8_t> SealTo(const NodePublic& peer, std::span<const uint8_t> clear) const;
  // The clear text, or nullopt for short or forged input; aborts when either
  // key is zero.
  std::optional<std::vector<uint8_t>> OpenFrom(const NodePublic& peer, std::span<const uint8_t> sealed) const;

  // The raw scalar, for configuring the tunnel device.
  std::array<uint8_t, 32> Raw32() const { return k_; }

  friend bool operator==(const NodePrivate& a, const NodePrivate& b) { return a.Equal(b); }

 private:
  friend NodePrivate NewNode();
  std::array<uint8_t, 32> k_{};
};

// A new random, clamped node key.
NodePrivate NewNode();

}  // namespace halvern::key

template <>
struct std::hash<halvern::key::NodePublic> {
  size_t operator()(const halvern::key::NodePublic& k) const { return k.Hash(); }
};
