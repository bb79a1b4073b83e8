// File: app/ui/messages/chat_model.h
//
// What the messages page derives from the store, the engine's peers and
// its waiting files on every build: conversation titles and previews,
// which waiting files no stored message describes (and their ghost
// entries), the layout for a width, the day headers and the address a
// conversation's messages go to. Pure functions; no widget.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QColor>
#include <QString>

#include "app/bridge/halvern/network_records.h"
#include "app/bridge/halvern/records.h"
#include "app/state/messages_store.h"
#include "app/ui/kit/icons.h"
#include "app/util/timestamp.h"

class QWidget;

namespace velmora::l10n {
class AppLocalizations;
}

namespace velmora::messages {

using PeerMap = std::map<std::string, bridge::PeerInfo>;

// Two panes from this window or available width on.
inline constexpr int kWideWidth = 735;
// A selected conversation fills the page from this window width on; below
// it, opening a conversation pushes a page.
inline constexpr int kMiddleWidth = 520;
// Previews longer than this are cut, with "…".
inline constexpr int kPreviewChars = 60;
// What the new-message chooser answers for a broadcast; never a peer id.
inline constexpr char kBroadcastChoice[] = "__broadcast__";

// The texts of the widget's window; English where none is installed.
const l10n::AppLocalizations& TextsOf(const QWidget* widget);

// A style-sheet colour: rgb at that opacity.
QString Rgba(QRgb rgb, double alpha);

enum class ChatLayout { kWide, kMiddle, kNarrow };
ChatLayout LayoutFor(int windowWidth, int availableWidth, bool selected);

// The unknown-sender text for the empty id; else the peer's host name,
// the stored label, or the id, the first that is not empty.
QString peerTitle(const std::string& peerId, const PeerMap& peers, const std::string& storedLabel,
                  const l10n::AppLocalizations& texts);
kit::Icon osAvatarIcon(const std::string& os);
// The arrow, a blank and what the newest message is.
QString PreviewFor(const state::FileMessage& m, const l10n::AppLocalizations& texts);

// "name:size" of a waiting file or of an incoming record.
std::string WaitingKey(const std::string& name, int64_t size);
// The keys of every stored incoming record, of any peer.
std::set<std::string> RecordedKeys(const std::vector<state::FileMessage>& all);
// The waiting files no stored incoming record describes.
std::vector<bridge::CorvdropIncoming> UndescribedFiles(const std::vector<bridge::CorvdropIncoming>& waiting,
                                                       const std::vector<state::FileMessage>& all);
// The entries the unknown-sender timeline shows for them, stamped `now`.
std::vector<state::FileMessage> GhostEntries(const std::vector<bridge::CorvdropIncoming>& waiting,
                                             const std::vector<state::FileMessage>& all, util::Timestamp now);
inline constexpr char kGhostPrefix[] = "ghost:";
bool IsGhost(const state::FileMessage& m);

// The local calendar day of an instant, "YYYY-MM-DD".
std::string DayOf(const util::Timestamp& t);
bool SameDay(const util::Timestamp& a, const util::Timestamp& b);
// Hours and minutes of the local time, "HH:MM".
QString ClockText(const util::Timestamp& t);
// Whether a received text shows its sender's time: a whole minute apart.
bool ShowsSentTime(const state::FileMessage& m);

// The address the conversation's messages are dialled at: the peer's
// IPv4, else IPv6, else DNS name, else host name; empty for a peer not in
// the map. Recipients are named by node id only: a label is never matched
// against another device's name.
std::string DialHost(const std::string& peerId, const PeerMap& peers);
std::string BestPeerLabel(const std::string& peerId, const PeerMap& peers, const state::PersistedMessagesStore& store);
// The peer's label in the new-message chooser and a broadcast: host name,
// else DNS name, else IPv4, else IPv6.
std::string ChooserLabel(const bridge::PeerInfo& peer);

}  // namespace velmora::messages
