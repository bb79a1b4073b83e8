// File: app/ui/settings/forward_entries.h
//
// The rows of the port mappings card without widgets: the Remote Desktop
// forwards and the custom mappings merged into one list (a Remote Desktop
// forward wins over a mapping with its key), sorted by host and then by
// peer port as a number, and the status each row shows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/state/prefs_records.h"

namespace velmora::settings {

enum class ForwardKind { rdp, custom };

struct ForwardEntry {
  std::string host;
  int peerPort = 0;
  std::optional<int> localPort;
  std::string label;  // empty for Remote Desktop forwards
  ForwardKind kind = ForwardKind::custom;

  std::string key() const { return host + ":" + std::to_string(peerPort); }
  friend bool operator==(const ForwardEntry&, const ForwardEntry&) = default;
};

// Stored Remote Desktop entries that do not parse are skipped.
std::vector<ForwardEntry> mergedEntries(const std::vector<std::string>& rdpForwards,
                                        const std::vector<state::PortMapping>& mappings);

enum class StatusTone { active, offline, failed, disabled };

enum class ForwardStatus { gaveUp, notConnected, active, failed };
// The meta is the entry's own bookkeeping record (Remote Desktop or
// custom), open whether activeForwardPorts holds its key.
ForwardStatus forwardStatus(const std::optional<state::ForwardMeta>& meta, bool running, bool open);
StatusTone toneOf(ForwardStatus status);

}  // namespace velmora::settings
