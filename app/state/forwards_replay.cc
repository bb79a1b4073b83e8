/*
 * Reopens remembered port mappings and RDP forwards through the engine and keeps the saved records
 * in step with its answers. Both replays take one snapshot of peer addresses, judge each saved
 * forward against it and work through the list in order, recording each outcome before the next
 * begins. Opening and listing also fill the token maps that closing draws on, and the map of
 * active ports whose changes reach the listeners. The RDP replay must end with the file sweep,
 * after entries and .rdp files have taken their new ports.
 */
#include "app/state/forwards_replay.h"

#include <utility>
#include <vector>

#include "app/state/bridge_calls.h"
#include "app/state/forward_verdict.h"
#include "app/state/in_order.h"
#include "app/state/rdp_connection_files.h"
#include "app/util/logger.h"

namespace velmora::state {
namespace {

using bridge::PortForward;
using halvern::Result;
using util::Log;
using util::Pending;
using util::Unit;
using Hosts = std::set<std::string>;

constexpr char kArrow[] = " \u2192 127.0.0.1:";

// The step's outcome no longer matters to the loop: it goes on either way.
Pending<Unit> Settled(const Pending<Unit>& step) {
  // Taking the Result and returning nothing turns a failure into a finished step, so RunInOrder
  // carries on with the next forward.
  return step.Then([](const Result<Unit>&) {});
}

std::string Label(const PortMapping& m) { return m.label.empty() ? m.key() : m.label; }

}  // namespace

RememberedForwards::RememberedForwards(RememberedForwardsDeps deps) : d_(std::move(deps)) {}

// An empty set and no set mean different things here: an empty set says that no peer has an
// address, while nullopt says that the list could not be read and nothing may be judged.
Pending<std::optional<Hosts>> RememberedForwards::netmapHostSet() {
  return Ask<std::vector<bridge::PeerInfo>>([this](auto done) { d_.halvern.peers(&alive_, done); })
      .Then(&alive_, [](const Result<std::vector<bridge::PeerInfo>>& peers) -> std::optional<Hosts> {
        if (!peers.ok()) {
          Log().Warning("replay: peers() snapshot failed (" + peers.error().Message() +
                        "); judging no forward this time");
          return std::nullopt;
        }
        Hosts hosts;
        for (const bridge::PeerInfo& p : *peers) {
          // One address is entered per peer, IPv4 when there is one, so a saved host has to match
          // that text exactly. Whether the peer is online is not considered.
          const std::string& address = p.ipv4.empty() ? p.ipv6 : p.ipv4;
          if (!address.empty()) hosts.insert(address);
        }
        return hosts;
      });
}

// A call can fail in two ways: the bridge reports an error, or it delivers a reply whose ok is
// false. Both are handed on unchanged for the caller to record.
Pending<PortForward> RememberedForwards::open(const std::string& host, int peerPort, std::optional<int> localPort) {
  std::optional<int64_t> wanted;
  if (localPort) wanted = *localPort;
  const std::string key = host + ":" + std::to_string(peerPort);
  return Ask<PortForward>([&](auto done) { d_.halvern.openPortForward(host, peerPort, wanted, &alive_, done); })
      .Then(&alive_, [this, key](const Result<PortForward>& reply) -> Result<PortForward> {
        if (reply.ok() && reply->ok) {
          openedTokens_[key] = reply->token;
          // closeForward prefers a listed token, so one left from an earlier listing has to go or
          // it would hide the token just received.
          listedTokens_.erase(key);
        }
        return reply;
      });
}

Pending<Unit> RememberedForwards::reapplyPortMappings() {
  // The list is copied at the start, so changes to the prefs during the replay do not disturb the
  // indexes.
  const std::vector<PortMapping> mappings = d_.prefs.portMappings();
  if (mappings.empty()) return NothingToDo();
  Log().Info("port-mappings: replaying " + std::to_string(mappings.size()) + " saved mapping(s)");
  return netmapHostSet().Then(&alive_, [this, mappings](const Result<std::optional<Hosts>>& hosts) {
    // Without a peer list the records stay untouched; judging against an empty set would skip
    // every mapping.
    if (!hosts.ok() || !*hosts) return NothingToDo();
    return RunInOrder(mappings.size(),
                      [this, mappings, set = **hosts](size_t i) { return Settled(replayMapping(mappings[i], set)); });
  });
}

// A skipped mapping keeps its record as it was, whereas a skipped RDP entry is marked as given up.
Pending<Unit> RememberedForwards::replayMapping(const PortMapping& mapping, const Hosts& hosts) {
  const std::string key = mapping.key();
  const ForwardVerdict verdict = evaluateForward(mapping.host, d_.prefs.getPortMappingMeta(key), hosts, d_.now());
  switch (verdict.action) {
    case ForwardAction::prune:
      Log().Info("port-mappings: pruning stale " + key + " (" + verdict.reason + ")");
      return d_.prefs.removePortMapping(key);
    case ForwardAction::skip:
      Log().Info("port-mappings: skipping " + key + " (" + verdict.reason + ")");
      return NothingToDo();
    case ForwardAction::tryOpen:
      break;
  }
  // The saved local port is requested again, so that a mapping keeps its port across connects
  // where the engine allows it.
  return open(mapping.host, mapping.peerPort, mapping.localPort)
      .Then(&alive_, [this, mapping](const Result<PortForward>& reply) {
        if (!reply.ok()) return recordMappingFailure(mapping, reply.error().Message(), "replay");
        if (!reply->ok) return recordMappingFailure(mapping, reply->error, "replay");
        Log().Info("port-mappings: replayed " + Label(mapping) + kArrow + std::to_string(reply->localPort) + " (" +
                   reply->token + ")");
        return recordMappingSuccess(mapping, *reply);
      });
}

// Tries at once without asking evaluateForward, so neither the peer list nor the failure limit
// holds it back. Settled hides a failure to store the outcome from the caller.
Pending<Unit> RememberedForwards::tryOpenMapping(const PortMapping& mapping) {
  const std::string key = mapping.key();
  return Settled(open(mapping.host, mapping.peerPort, mapping.localPort)
                     .Then(&alive_, [this, mapping, key](const Result<PortForward>& reply) {
                       if (!reply.ok()) return recordMappingFailure(mapping, reply.error().Message(), "add");
                       if (!reply->ok) {
                         // Matched against the engine's exact text. It chooses the log line alone;
                         // the failure is recorded either way.
                         if (reply->error == "tunnel not running") {
                           Log().Info("port-mappings: " + key + " will activate on next connect");
                         } else {
                           Log().Warning("port-mappings: " + key + " open failed: " + reply->error);
                         }
                         return recordMappingFailure(mapping, reply->error, "add");
                       }
                       Log().Info("port-mappings: " + Label(mapping) + kArrow + std::to_string(reply->localPort) +
                                  " (" + reply->token + ")");
                       return recordMappingSuccess(mapping, *reply);
                     }));
}

// Stores the record first, then the port, and publishes last, so listeners that are told of the
// new port find it already saved.
Pending<Unit> RememberedForwards::recordMappingSuccess(const PortMapping& mapping, const PortForward& reply) {
  const Timestamp now = d_.now();
  const std::string key = mapping.key();
  const int64_t port = reply.localPort;
  return d_.prefs
      .updatePortMappingMeta(key, [now](const std::optional<ForwardMeta>& m) { return forwardSucceeded(m, now); })
      .Then(&alive_, [this, mapping, key, port](const Result<Unit>&) {
        Pending<Unit> stored = NothingToDo();
        // Also true when no port was saved. A mapping saved without one that opens on 4711 is
        // stored again with 4711 and asks for that port on the next connect.
        if (mapping.localPort != port) {
          PortMapping moved = mapping;
          moved.localPort = static_cast<int>(port);
          stored = d_.prefs.addPortMapping(moved);
        }
        return stored.Then(&alive_, [this, key, port](const Result<Unit>&) { publishOpened(key, port); });
      });
}

// The context changes the wording of the log and nothing else; both callers add one to the
// failures in a row.
Pending<Unit> RememberedForwards::recordMappingFailure(const PortMapping& mapping, const std::string& error,
                                                       const std::string& context) {
  const std::string key = mapping.key();
  if (context == "replay") {
    Log().Warning("port-mappings: replay " + key + " failed: " + error +
                  " (peer likely offline; will retry next connect)");
  } else {
    Log().Warning("port-mappings: " + key + " " + context + " failed: " + error);
  }
  const Timestamp now = d_.now();
  // The change is made on the record that the prefs pass in, not on a copy read earlier, so other
  // updates in between are not lost.
  return d_.prefs.updatePortMappingMeta(
      key, [error, now](const std::optional<ForwardMeta>& m) { return forwardFailed(m, error, now); });
}

Pending<Unit> RememberedForwards::reapplyRdpForwards() {
  // No early return for an empty list, unlike the mappings: the sweep below must still run when no
  // connection is saved.
  const std::vector<std::string> entries = d_.prefs.rdpForwards();
  Log().Info("rdp-forwards: replaying " + std::to_string(entries.size()) + " saved connection(s)");
  return netmapHostSet().Then(&alive_, [this, entries](const Result<std::optional<Hosts>>& hosts) {
    if (!hosts.ok()) return NothingToDo();
    Pending<Unit> replayed = NothingToDo();
    // When the peers could not be listed, the entries are left alone but the sweep still runs.
    if (*hosts) {
      replayed = RunInOrder(entries.size(), [this, entries, set = **hosts](size_t i) {
        return Settled(replayRdpEntry(entries[i], set));
      });
    }
    return replayed.Then(&alive_, [this](const Result<Unit>&) {
      // Runs after the replay because pruning an entry there can leave its .rdp file without a
      // forward; an earlier sweep would miss that file.
      return pruneOrphanRdpFiles().Then(&alive_, [](const Result<int>& swept) {
        if (!swept.ok()) {
          Log().Warning("rdp-replay: orphan sweep failed: " + swept.error().Message());
        } else if (*swept > 0) {
          Log().Info("rdp-replay: removed " + std::to_string(*swept) + " orphan .rdp file(s)");
        }
      });
    });
  });
}

Pending<Unit> RememberedForwards::replayRdpEntry(const std::string& entry, const Hosts& hosts) {
  const std::optional<ParsedRdpForward> parsed = parseRdpForward(entry);
  if (!parsed) {
    Log().Warning("rdp-forwards: skipping malformed entry \"" + entry + "\"");
    // A malformed entry is passed over and stays in the prefs.
    return NothingToDo();
  }
  const std::string key = parsed->key();
  const std::optional<ForwardMeta> meta = d_.prefs.getRdpForwardMeta(key);
  const Timestamp now = d_.now();
  const ForwardVerdict verdict = evaluateForward(parsed->host, meta, hosts, now);
  switch (verdict.action) {
    case ForwardAction::prune:
      Log().Info("rdp-forwards: pruning stale " + key + " (" + verdict.reason + ")");
      return d_.prefs.removeRdpForward(key);
    // Marking the skip starts the prune clock. A peer absent at 10:00 is marked then, a replay at
    // 10:30 keeps that time, and one at 11:00 removes the entry.
    case ForwardAction::skip:
      return d_.prefs
          .updateRdpForwardMeta(key, [now](const std::optional<ForwardMeta>& m) { return forwardGaveUp(m, now); })
          .Then(&alive_, [key, reason = verdict.reason](const Result<Unit>&) {
            Log().Info("rdp-forwards: skipping " + key + " (" + reason + ")");
          });
    case ForwardAction::tryOpen:
      break;
  }
  // The clearing has to be stored before the open. Otherwise a refusal would be counted on top of
  // the old failures and the give-up mark would stay; with it, a refusal after 7 failures is
  // recorded as the first.
  Pending<Unit> cleared = NothingToDo();
  if (meta && meta->gaveUp) {
    cleared = d_.prefs.updateRdpForwardMeta(
        key, [now](const std::optional<ForwardMeta>& m) { return forwardGiveUpCleared(m, now); });
    Log().Info("rdp-forwards: " + key + " back in netmap, clearing gave-up");
  }
  const ParsedRdpForward forward = *parsed;
  return cleared.Then(&alive_, [this, forward, key](const Result<Unit>&) {
    // No local port is requested, so the engine may choose a different one each time; the steps
    // below then bring the entry and its files up to date.
    return open(forward.host, forward.peerPort, std::nullopt)
        .Then(&alive_, [this, forward, key](const Result<PortForward>& reply) {
          // Read again because the open may have taken a while; the record should carry the time
          // of the answer.
          const Timestamp at = d_.now();
          if (!reply.ok() || !reply->ok) {
            const std::string error = reply.ok() ? reply->error : reply.error().Message();
            Log().Warning(reply.ok() ? "rdp-forwards: replay " + key + " failed: " + error +
                                           " (peer likely offline; will retry next connect)"
                                     : "rdp-forwards: replay " + key + " threw: " + error);
            return d_.prefs.updateRdpForwardMeta(
                key, [error, at](const std::optional<ForwardMeta>& m) { return forwardFailed(m, error, at); });
          }
          const int port = static_cast<int>(reply->localPort);
          Log().Info("rdp-forwards: replayed " + key + kArrow + std::to_string(port) + " (" + reply->token + ")");
          return d_.prefs
              .updateRdpForwardMeta(key, [at](const std::optional<ForwardMeta>& m) { return forwardSucceeded(m, at); })
              .Then(&alive_, [this, forward, key, port](const Result<Unit>&) {
                const std::optional<int> old = forward.localPort;
                // An entry without a saved port never equals the new one, so it goes on to be
                // stored.
                if (old == port) return NothingToDo();
                if (old) {
                  Log().Info("rdp-forwards: local port changed " + key + " (was " + std::to_string(*old) + ", now " +
                             std::to_string(port) + ") \u2014 updating entry and patching .rdp file(s)");
                }
                // The entry is stored before the files are patched. Going from 13390 to 13391, the
                // prefs name 13391 first and then each file that used 13390 follows.
                return d_.prefs.addRdpForward(key, port).Then(&alive_, [this, old, port](const Result<Unit>&) {
                  // Without an earlier port there is no text to look for in the files.
                  if (!old) return NothingToDo();
                  return patchRdpFiles(port, *old).Then([](const Result<int>& patched) {
                    // A failed patch is logged and goes no further, since the forward itself is
                    // open and recorded.
                    if (!patched.ok()) Log().Warning("rdp-replay: patch failed: " + patched.error().Message());
                  });
                });
              });
        });
  });
}

// The work is done before this returns; the Pending is already complete and lets callers chain it
// like the bridge calls. A folder that cannot be found becomes its error.
Pending<int> RememberedForwards::patchRdpFiles(int newPort, int oldPort) {
  const Result<std::filesystem::path> folder = d_.rdpFolder();
  if (!folder.ok()) return Pending<int>::Ready(folder.error());
  return Pending<int>::Ready(patchRdpFilesForLocalPort(*folder, newPort, oldPort));
}

Pending<int> RememberedForwards::pruneOrphanRdpFiles() {
  const Result<std::filesystem::path> folder = d_.rdpFolder();
  if (!folder.ok()) return Pending<int>::Ready(folder.error());
  return Pending<int>::Ready(pruneOrphanRdpFilesIn(d_.prefs, *folder));
}

Pending<Unit> RememberedForwards::refreshForwardsNow() {
  // Read before asking. A list requested while the engine was down says nothing about missing
  // mappings, even if the engine is up by the time it arrives.
  const bool wasRunning = d_.running();
  return Ask<bridge::ActiveForwardsSnapshot>([this](auto done) { d_.halvern.activeForwards(&alive_, done); })
      .Then(&alive_, [this, wasRunning](const Result<bridge::ActiveForwardsSnapshot>& snapshot) {
        if (!snapshot.ok()) {
          Log().Warning("refreshForwards: bridge call failed (" + snapshot.error().Message() + ")");
          return NothingToDo();
        }
        // Rebuilt from scratch, so that the tokens of forwards the engine no longer lists are not
        // used for a close.
        listedTokens_.clear();
        for (const bridge::ActiveForwardEntry& e : snapshot->withToken) listedTokens_[e.target] = e.token;
        setActiveForwards(snapshot->byTarget);
        const std::vector<PortMapping> mappings = d_.prefs.portMappings();
        return RunInOrder(mappings.size(), [this, mappings, listed = snapshot->byTarget, wasRunning](size_t i) {
          const PortMapping& mapping = mappings[i];
          const std::string key = mapping.key();
          if (const auto it = listed.find(key); it != listed.end()) {
            // The engine's port wins over the saved one: saved 4711 and listed 4712 stores 4712.
            // Equal ports write nothing.
            if (mapping.localPort == it->second) return NothingToDo();
            PortMapping moved = mapping;
            moved.localPort = static_cast<int>(it->second);
            return Settled(d_.prefs.addPortMapping(moved));
          }
          const std::optional<ForwardMeta> meta = d_.prefs.getPortMappingMeta(key);
          // A mapping marked as given up is left to the next replay, which can prune it or try it
          // again.
          if ((meta && meta->gaveUp) || !wasRunning) return NothingToDo();
          const Timestamp now = d_.now();
          const auto last = mappingReactivatedAt_.find(key);
          // Compared with the last attempt for this key: 29 s later is too soon, 30 s later is
          // allowed.
          if (last != mappingReactivatedAt_.end() &&
              std::chrono::microseconds(now.micros - last->second.micros) < kReactivateSpacing) {
            return NothingToDo();
          }
          // Set before the attempt, so a refused open also uses up its turn and frequent refreshes
          // cannot hammer an unreachable peer.
          mappingReactivatedAt_[key] = now;
          Log().Info("port-mappings: " + key + " missing from bridge ground truth \u2014 re-activating");
          (void)tryOpenMapping(mapping);
          // The reopening is not waited for. The refresh may finish first, and the result arrives
          // later through publishOpened.
          return NothingToDo();
        });
      });
}

// Touches the engine and the state in memory, not the prefs. If the mapping is still saved, a
// later refresh finds it missing and may open it again.
Pending<Unit> RememberedForwards::closeForward(const std::string& key) {
  std::string token;
  if (const auto listed = listedTokens_.find(key); listed != listedTokens_.end()) {
    token = listed->second;
  } else if (const auto opened = openedTokens_.find(key); opened != openedTokens_.end()) {
    token = opened->second;
  } else {
    return NothingToDo();
  }
  // Both tokens are dropped before the engine answers, so a second close of the same key finds
  // none and sends nothing.
  listedTokens_.erase(key);
  openedTokens_.erase(key);
  // Edited as a copy because setActiveForwards compares old with new; a change made in place would
  // look like no change and notify nobody.
  std::map<std::string, int64_t> ports = activeForwardPorts_;
  ports.erase(key);
  setActiveForwards(std::move(ports));
  return AskDone([&](auto done) { d_.halvern.closePortForward(token, &alive_, done); })
      .Then([key](const Result<Unit>& closed) {
        if (!closed.ok()) Log().Warning("forwards: closing " + key + " failed: " + closed.error().Message());
      });
}

void RememberedForwards::publishOpened(const std::string& key, int64_t port) {
  std::map<std::string, int64_t> ports = activeForwardPorts_;
  ports[key] = port;
  setActiveForwards(std::move(ports));
}

void RememberedForwards::setActiveForwards(std::map<std::string, int64_t> ports) {
  // Refreshes that bring the same list stay silent, so listeners are not woken by each poll.
  if (ports == activeForwardPorts_) return;
  activeForwardPorts_ = std::move(ports);
  NotifyListeners();
}

}  // namespace velmora::state
