// File: corvcfg/ids.h
//
// Identifiers, the protocol capability version, raw JSON values and the
// capability maps shared by the coordination wire records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "types/views/views.h"
#include "types/wire/codec.h"

namespace halvern::corvcfg {

namespace internal {
struct UserIDTag {
  static constexpr std::string_view kTypeName = "corvcfg.UserID";
  static constexpr std::string_view kPrefix = "userid:";
};
struct LoginIDTag {
  static constexpr std::string_view kTypeName = "corvcfg.LoginID";
  static constexpr std::string_view kPrefix = "loginid:";
};
struct NodeIDTag {
  static constexpr std::string_view kTypeName = "corvcfg.NodeID";
  static constexpr std::string_view kPrefix = "nodeid:";
};
struct CapabilityVersionTag {
  static constexpr std::string_view kTypeName = "corvcfg.CapabilityVersion";
  static constexpr std::string_view kPrefix = "";
};
struct StableNodeIDTag {
  static constexpr std::string_view kTypeName = "corvcfg.StableNodeID";
};
struct StableCorvnetIDTag {
  static constexpr std::string_view kTypeName = "corvcfg.StableCorvnetID";
};
struct DisplayMessageIDTag {
  static constexpr std::string_view kTypeName = "corvcfg.DisplayMessageID";
};
struct DisplayMessageSeverityTag {
  static constexpr std::string_view kTypeName = "corvcfg.DisplayMessageSeverity";
};
struct NodeCapTag {
  static constexpr std::string_view kTypeName = "nodecap.Cap";
};
struct PeerCapTag {
  static constexpr std::string_view kTypeName = "peercap.Cap";
};
}  // namespace internal

// "userid:%d"; zero is no user.
using UserID = wire::Int<internal::UserIDTag>;
// "loginid:%d".
using LoginID = wire::Int<internal::LoginIDTag>;
// The server's number for a node; "nodeid:%d".
using NodeID = wire::Int<internal::NodeIDTag>;
// The server's stable identifier of a node.
using StableNodeID = wire::Text<internal::StableNodeIDTag>;
// The stable identifier of the corvnet a node belongs to.
using StableCorvnetID = wire::Text<internal::StableCorvnetIDTag>;
// The protocol capability version a node speaks.
using CapabilityVersion = wire::Int<internal::CapabilityVersionTag, int>;
using DisplayMessageID = wire::Text<internal::DisplayMessageIDTag>;
using DisplayMessageSeverity = wire::Text<internal::DisplayMessageSeverityTag>;

// The capability version of this node.
inline constexpr CapabilityVersion ProtocolCapabilityVersion{148};

namespace nodecap {
// The name of a node capability.
using Cap = wire::Text<internal::NodeCapTag>;
}  // namespace nodecap
namespace peercap {
// The name of a peer capability.
using Cap = wire::Text<internal::PeerCapTag>;
}  // namespace peercap

// One raw JSON value as received; written unchanged (compacted), or null
// when empty.
class RawMessage {
 public:
  static constexpr std::string_view kTypeName = "corvcfg.RawMessage";

  RawMessage() = default;
  explicit RawMessage(std::string json) : s_(std::move(json)) {}

  const std::string& str() const { return s_; }
  bool empty() const { return s_.empty(); }

  Result<std::string> MarshalJSON() const { return s_.empty() ? std::string("null") : s_; }
  Error UnmarshalJSON(std::string_view raw) {
    s_.assign(raw);
    return Error();
  }

  friend bool operator==(const RawMessage&, const RawMessage&) = default;

 private:
  std::string s_;
};

// UnmarshalJSON with a possibly absent target: fails with "RawMessage:
// UnmarshalJSON on nil pointer" when there is none.
Error UnmarshalJSON(RawMessage* target, std::string_view raw);

void WireEncode(wire::Writer& w, const RawMessage& m);
void WireDecode(wire::Reader& r, RawMessage* m);
inline bool WireIsEmpty(const RawMessage& m) { return m.empty(); }

// Node capabilities with their values (absent value lists stay absent).
using NodeCapMap = std::map<nodecap::Cap, wire::List<RawMessage>>;
// Peer capabilities with their values.
using PeerCapMap = std::map<peercap::Cap, wire::List<RawMessage>>;
using NodeCapMapView = views::MapSlice<nodecap::Cap, RawMessage, NodeCapMap>;
using PeerCapMapView = views::MapSlice<peercap::Cap, RawMessage, PeerCapMap>;

// The same names with value lists of equal length and equal raw texts in
// order; an absent map equals an empty one.
bool Equal(const wire::Nullable<NodeCapMap>& a, const wire::Nullable<NodeCapMap>& b);
// Whether the name is present, whatever its values.
bool Contains(const wire::Nullable<NodeCapMap>& m, const nodecap::Cap& cap);
bool HasCapability(const wire::Nullable<PeerCapMap>& m, const peercap::Cap& cap);

namespace internal {

template <typename T, typename M, typename K>
Result<wire::List<T>> UnmarshalCapValues(const M* m, const K& cap) {
  if (m == nullptr) return wire::List<T>();
  auto it = m->find(cap);
  if (it == m->end()) return wire::List<T>();
  std::vector<T> out;
  out.reserve(it->second ? it->second->size() : 0);
  if (it->second) {
    for (const RawMessage& raw : *it->second) {
      T v{};
      HV_RETURN_IF_ERROR(wire::Unmarshal(raw.str(), &v));
      out.push_back(std::move(v));
    }
  }
  return wire::List<T>(std::move(out));
}

}  // namespace internal

// Decodes each value of the capability cap into a T. An absent capability
// gives no list and no error; the first value that fails to decode gives
// its error and no list.
template <typename T>
Result<wire::List<T>> UnmarshalNodeCapViewJSON(const NodeCapMapView& m, const nodecap::Cap& cap) {
  return internal::UnmarshalCapValues<T>(m.get(), cap);
}
template <typename T>
Result<wire::List<T>> UnmarshalCapViewJSON(const PeerCapMapView& m, const peercap::Cap& cap) {
  return internal::UnmarshalCapValues<T>(m.get(), cap);
}
template <typename T>
Result<wire::List<T>> UnmarshalCapJSON(const wire::Nullable<PeerCapMap>& m, const peercap::Cap& cap) {
  return internal::UnmarshalCapValues<T>(m ? &*m : static_cast<const PeerCapMap*>(nullptr), cap);
}

}  // namespace halvern::corvcfg
