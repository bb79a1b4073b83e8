/*
 * Turns stored messages, the peer map and the waiting files into what the chat pages show and
 * where they send. Waiting files are matched to stored incoming records by a key of name and size;
 * those left over become ghost entries, recognised later by their id prefix. Titles, labels and
 * addresses are found by trying sources in a fixed order until one is not empty. Nothing is kept
 * between calls but two constant fallbacks, an empty string and the English texts.
 */
#include "app/ui/messages/chat_model.h"

#include <QDateTime>

#include <algorithm>
#include <cstdlib>

#include "app/l10n/app_localizations.h"
#include "app/l10n/locale_support.h"
#include "app/l10n/window_localizations.h"

namespace velmora::messages {
namespace {

using state::FileMessage;
using state::MessageDirection;
using state::MessageKind;

// Returns a reference to one of the caller's strings or to the static empty one. The pointers must
// not be null and the strings must outlive the use of the result; the callers here copy it at
// once.
const std::string& FirstOf(std::initializer_list<const std::string*> texts) {
  for (const std::string* t : texts) {
    if (!t->empty()) return *t;
  }
  static const std::string kEmpty;
  return kEmpty;
}

// Timestamps count microseconds and Qt takes milliseconds, so the last three digits are dropped.
QDateTime LocalOf(const util::Timestamp& t) {
  return QDateTime::fromMSecsSinceEpoch(t.micros / 1000, Qt::LocalTime);
}

}  // namespace

const l10n::AppLocalizations& TextsOf(const QWidget* widget) {
  if (const l10n::AppLocalizations* t = widget ? l10n::AppLocalizations::of(widget) : nullptr) return *t;
  // Held in a static pointer because the function returns a reference, which needs the English
  // texts to stay alive after the call.
  static const std::shared_ptr<const l10n::AppLocalizations> english =
      l10n::resolveLocalizations(l10n::AppLocale{QStringLiteral("en"), std::nullopt, std::nullopt});
  return *english;
}

QString Rgba(QRgb rgb, double alpha) {
  const QColor c(rgb);
  return QString("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

ChatLayout LayoutFor(int windowWidth, int availableWidth, bool selected) {
  // Either width is enough for two panes, with or without a selection. Below that, kMiddle is
  // given only with a selection, which lets CorvdropPage read its selected id unchecked in that
  // layout.
  if (windowWidth >= kWideWidth || availableWidth >= kWideWidth) return ChatLayout::kWide;
  if (windowWidth >= kMiddleWidth && selected) return ChatLayout::kMiddle;
  return ChatLayout::kNarrow;
}

QString peerTitle(const std::string& peerId, const PeerMap& peers, const std::string& storedLabel,
                  const l10n::AppLocalizations& texts) {
  if (peerId.empty()) return texts.chatUnknownSender();
  if (const auto it = peers.find(peerId); it != peers.end() && !it->second.hostname.empty()) {
    return QString::fromStdString(it->second.hostname);
  }
  return QString::fromStdString(storedLabel.empty() ? peerId : storedLabel);
}

kit::Icon osAvatarIcon(const std::string& os) {
  const QString text = QString::fromStdString(os).toLower();
  // Must come before the test for "win", which "darwin" also contains; the other way round a Mac
  // would get the Windows icon.
  if (text.contains("darwin")) return kit::Icon::kLaptopMac;
  if (text.contains("win")) return kit::Icon::kDesktopWindows;
  if (text.contains("mac") || text.contains("ios")) return kit::Icon::kLaptopMac;
  if (text.contains("android")) return kit::Icon::kAndroid;
  if (text.contains("linux")) return kit::Icon::kTerminal;
  return kit::Icon::kDevices;
}

QString PreviewFor(const FileMessage& m, const l10n::AppLocalizations& texts) {
  const QString arrow = m.direction == MessageDirection::send ? QStringLiteral("↑ ") : QStringLiteral("↓ ");
  const QString name = QString::fromStdString(m.name);
  if (m.kind == MessageKind::text) {
    QString text = QString::fromStdString(m.text);
    if (text.isEmpty()) return arrow + texts.chatEmptyMessage();
    // A text of 61 units keeps 60 and gains the ellipsis; one of exactly 60 is shown whole.
    if (text.size() > kPreviewChars) text = text.left(kPreviewChars) + QStringLiteral("…");
    return arrow + text;
  }
  // Decided before the error is looked at, so a saved file reads as saved even if its record still
  // holds an error.
  if (m.kind == MessageKind::saved) return arrow + name + QStringLiteral(" · ") + texts.chatPreviewSaved();
  if (m.error.empty()) return arrow + name;
  return arrow + name + QStringLiteral(" · ") + texts.chatPreviewFailed();
}

std::string WaitingKey(const std::string& name, int64_t size) { return name + ":" + std::to_string(size); }

std::set<std::string> RecordedKeys(const std::vector<FileMessage>& all) {
  std::set<std::string> keys;
  for (const FileMessage& m : all) {
    // Saved records do not count. A file waiting under the name and size of one already saved is
    // therefore still undescribed and gets a ghost.
    if (m.kind == MessageKind::incoming) keys.insert(WaitingKey(m.name, m.size));
  }
  return keys;
}

std::vector<bridge::CorvdropIncoming> UndescribedFiles(const std::vector<bridge::CorvdropIncoming>& waiting,
                                                       const std::vector<FileMessage>& all) {
  const std::set<std::string> recorded = RecordedKeys(all);
  std::vector<bridge::CorvdropIncoming> out;
  for (const bridge::CorvdropIncoming& f : waiting) {
    if (!recorded.contains(WaitingKey(f.name, f.size))) out.push_back(f);
  }
  return out;
}

std::vector<FileMessage> GhostEntries(const std::vector<bridge::CorvdropIncoming>& waiting,
                                      const std::vector<FileMessage>& all, util::Timestamp now) {
  std::vector<FileMessage> ghosts;
  for (const bridge::CorvdropIncoming& f : UndescribedFiles(waiting, all)) {
    FileMessage g;
    // The prefix marks an entry with no stored record behind it; CorvdropPage::accept() checks for
    // it before it updates the store.
    g.id = kGhostPrefix + f.name;
    g.direction = MessageDirection::receive;
    g.kind = MessageKind::incoming;
    g.name = f.name;
    g.size = f.size;
    g.ts = now.AsLocal();
    g.status = state::MessageStatus::sent;
    ghosts.push_back(std::move(g));
  }
  return ghosts;
}

bool IsGhost(const FileMessage& m) { return m.id.starts_with(kGhostPrefix); }

// The date is the first ten characters of the ISO form. Converting to local time first puts the
// day change at local midnight.
std::string DayOf(const util::Timestamp& t) { return t.AsLocal().ToIso().substr(0, 10); }

bool SameDay(const util::Timestamp& a, const util::Timestamp& b) { return DayOf(a) == DayOf(b); }

QString ClockText(const util::Timestamp& t) { return LocalOf(t).toString(QStringLiteral("HH:mm")); }

bool ShowsSentTime(const FileMessage& m) {
  if (!m.sentTs) return false;
  // The sign is dropped because the sender's clock may run ahead or behind. Exactly 60 seconds
  // already counts as apart.
  return std::llabs(m.sentTs->micros - m.ts.micros) >= 60'000'000;
}

std::string DialHost(const std::string& peerId, const PeerMap& peers) {
  const auto it = peers.find(peerId);
  if (peerId.empty() || it == peers.end()) return "";
  const bridge::PeerInfo& p = it->second;
  return FirstOf({&p.ipv4, &p.ipv6, &p.fqdn, &p.hostname});
}

std::string BestPeerLabel(const std::string& peerId, const PeerMap& peers, const state::PersistedMessagesStore& store) {
  // The name of a peer in the map wins over the stored label, which serves peers that are gone or
  // have no name.
  if (const auto it = peers.find(peerId); it != peers.end() && !it->second.displayName().empty()) {
    return it->second.displayName();
  }
  return store.peerLabelFor(peerId);
}

std::string ChooserLabel(const bridge::PeerInfo& peer) {
  return FirstOf({&peer.hostname, &peer.fqdn, &peer.ipv4, &peer.ipv6});
}

}  // namespace velmora::messages
