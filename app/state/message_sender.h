// File: app/state/message_sender.h
//
// Sending from the messages page: a text over the mesh message service, a
// file through the engine's file drop, one text to several devices. Each
// records its message in the store first (pending), so that what cannot go
// now is sent again once its peer comes back online; each answers the
// record in its final state once the store has been written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/bridge/halvern/halvern.h"
#include "app/state/messages_store.h"
#include "app/util/pending.h"

namespace velmora::state {

struct BroadcastTarget {
  std::string host;  // the address to dial
  std::string id;    // the peer id
  std::string label;
  bool online = false;
};

// The wire identifier of a text sent at that instant (microseconds since
// the epoch), which lets a receiver drop a second copy.
std::string _newMsgId(int64_t micros);

util::Pending<FileMessage> sendText(bridge::Halvern& bridge, PersistedMessagesStore& store, bool online,
                                    const std::string& host, const std::string& peerId, const std::string& peerLabel,
                                    const std::string& text);

util::Pending<FileMessage> sendFile(bridge::Halvern& bridge, PersistedMessagesStore& store, const std::string& name,
                                    const std::string& path, int64_t size, bool online, const std::string& peerId,
                                    const std::string& peerLabel, const std::string& corvdropTarget);

// One after another, in order; answers the final records, so that the page
// counts only the devices that took the text.
util::Pending<std::vector<FileMessage>> broadcastText(bridge::Halvern& bridge, PersistedMessagesStore& store,
                                                      std::vector<BroadcastTarget> targets, std::string text);

}  // namespace velmora::state
