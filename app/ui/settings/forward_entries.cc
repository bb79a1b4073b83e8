#include "app/ui/settings/forward_entries.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace velmora::settings {
namespace {

std::optional<int> Number(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "host:peer" or "host:peer:local", canonical.
std::optional<ForwardEntry> ParseRdp(const std::string& stored) {
  const std::optional<std::string> canonical = state::parseRdpForwardEntry(stored);
  if (!canonical) return std::nullopt;
  std::string_view rest = *canonical;
  ForwardEntry e;
  e.kind = ForwardKind::rdp;
  if (std::count(rest.begin(), rest.end(), ':') >= 2) {
    e.localPort = Number(rest.substr(rest.rfind(':') + 1));
    rest = rest.substr(0, rest.rfind(':'));
  }
  const size_t colon = rest.rfind(':');
  const std::optional<int> peer = Number(rest.substr(colon + 1));
  if (!peer) return std::nullopt;
  e.host = std::string(rest.substr(0, colon));
  e.peerPort = *peer;
  return e;
}

}  // namespace

std::vector<ForwardEntry> mergedEntries(const std::vector<std::string>& rdpForwards,
                                        const std::vector<state::PortMapping>& mappings) {
  std::vector<ForwardEntry> out;
  for (const std::string& stored : rdpForwards) {
    if (std::optional<ForwardEntry> e = ParseRdp(stored)) out.push_back(*e);
  }
  for (const state::PortMapping& m : mappings) {
    const bool shown = std::any_of(out.begin(), out.end(), [&](const ForwardEntry& e) { return e.key() == m.key(); });
    if (!shown) out.push_back({m.host, m.peerPort, m.localPort, m.label, ForwardKind::custom});
  }
  std::stable_sort(out.begin(), out.end(), [](const ForwardEntry& a, const ForwardEntry& b) {
    return a.host != b.host ? a.host < b.host : a.peerPort < b.peerPort;
  });
  return out;
}

ForwardStatus forwardStatus(const std::optional<state::ForwardMeta>& meta, bool running, bool open) {
  if (meta && meta->gaveUp) return ForwardStatus::gaveUp;
  if (!running) return ForwardStatus::notConnected;
  if (open) return ForwardStatus::active;
  if (!meta || !meta->lastFailureAt) return ForwardStatus::notConnected;
  return ForwardStatus::failed;
}

StatusTone toneOf(ForwardStatus status) {
  switch (status) {
    case ForwardStatus::gaveUp:
      return StatusTone::disabled;
    case ForwardStatus::notConnected:
      return StatusTone::offline;
    case ForwardStatus::active:
      return StatusTone::active;
    case ForwardStatus::failed:
      return StatusTone::failed;
  }
  return StatusTone::offline;
}

}  // namespace velmora::settings
