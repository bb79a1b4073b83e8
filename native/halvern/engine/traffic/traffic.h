// File: traffic/traffic.h
//
// Ranking of exit-node candidates for traffic steering: higher advertised
// location priority first; among equals, a rendezvous hash of the pair
// (asking node, candidate) decides, so every asking node gets its own order,
// stable across runs, and load spreads over equal candidates.
//
//   auto s = traffic::ScoresFor(self.ID, candidates);
//   s.SortNodes(candidates);  // candidates[0] is the choice
//
// Scores live for one ranking; nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "corvcfg/ids.h"
#include "corvcfg/node.h"

namespace halvern::traffic {

using Score = int64_t;

// 64-bit FNV-1a of b.
uint64_t FNV1a64(std::span<const uint8_t> b);

// A function from node ID to a 64-bit hash.
class NodeHasher {
 public:
  NodeHasher() = default;
  explicit NodeHasher(std::function<uint64_t(corvcfg::NodeID)> fn) : fn_(std::move(fn)) {}
  uint64_t operator()(corvcfg::NodeID id) const { return fn_(id); }
  // By hash (unsigned), then by ID; negative when a sorts first.
  int Compare(corvcfg::NodeID a, corvcfg::NodeID b) const;

 private:
  std::function<uint64_t(corvcfg::NodeID)> fn_;
};

// FNV-1a-64 over self then peer (each 8 bytes, big-endian), mixed by the
// SplitMix64 finalizer.
NodeHasher MakeRendezvousHasher(corvcfg::NodeID self);

class Scores {
 public:
  Scores(corvcfg::NodeID self, NodeHasher hash) : self_(self), hash_(std::move(hash)) {}

  // The node's location priority (0 without one), cached by node ID.
  traffic::Score Score(const corvcfg::NodeView& n);
  void ScorePeers(const std::vector<corvcfg::NodeView>& nodes);
  // Higher score first, then higher hash, then higher node ID.
  void SortNodes(std::vector<corvcfg::NodeView>& nodes);

  corvcfg::NodeID self() const { return self_; }
  const NodeHasher& hash() const { return hash_; }

 private:
  corvcfg::NodeID self_;
  NodeHasher hash_;
  std::optional<std::unordered_map<int64_t, traffic::Score>> scores_;
};

Scores ScoresFor(corvcfg::NodeID self, const std::vector<corvcfg::NodeView>& nodes);

}  // namespace halvern::traffic
