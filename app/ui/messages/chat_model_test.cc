// What the messages page derives on each build: previews, titles, avatars,
// layouts, day headers, the sender's time and where a message goes.
#include "app/ui/messages/chat_model.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/l10n/locale_support.h"
#include "app/l10n/window_localizations.h"
#include "app/util/pref_store.h"

namespace velmora::messages {
namespace {

using state::FileMessage;
using state::MessageDirection;
using state::MessageKind;

// With no widget there is no window to take texts from, so the strings expected below are the
// English ones.
const l10n::AppLocalizations& En() { return TextsOf(nullptr); }

FileMessage Text(std::string text, MessageDirection dir = MessageDirection::send) {
  FileMessage m;
  m.kind = MessageKind::text;
  m.direction = dir;
  m.text = std::move(text);
  return m;
}

// Tests both sides of each limit. 735 in either width gives two panes and 734 in both does not.
// From 520 to 734 only the selection separates kMiddle from kNarrow, and at 519 a selection no
// longer helps.
TEST(ChatModelTest, LayoutsAtTheirEdges) {
  EXPECT_EQ(LayoutFor(735, 600, false), ChatLayout::kWide);
  EXPECT_EQ(LayoutFor(600, 735, false), ChatLayout::kWide);
  EXPECT_EQ(LayoutFor(734, 734, true), ChatLayout::kMiddle);
  EXPECT_EQ(LayoutFor(734, 734, false), ChatLayout::kNarrow);
  EXPECT_EQ(LayoutFor(520, 520, true), ChatLayout::kMiddle);
  EXPECT_EQ(LayoutFor(519, 519, true), ChatLayout::kNarrow);
}

// Sixty characters fit uncut; with one more, the ellipsis takes the place of the sixty-first.
TEST(ChatModelTest, PreviewsCutAtSixtyCharacters) {
  const std::string sixty(60, 'a');
  EXPECT_EQ(PreviewFor(Text(sixty), En()), "↑ " + QString::fromStdString(sixty));
  EXPECT_EQ(PreviewFor(Text(sixty + "b", MessageDirection::receive), En()),
            "↓ " + QString::fromStdString(sixty) + "…");
  EXPECT_EQ(PreviewFor(Text(""), En()), "↑ (empty)");
  // No direction is set on this record, so the down arrows below also depend on FileMessage
  // defaulting to receive.
  FileMessage file;
  file.name = "a.pdf";
  file.kind = MessageKind::saved;
  EXPECT_EQ(PreviewFor(file, En()), "↓ a.pdf · saved");
  file.kind = MessageKind::incoming;
  EXPECT_EQ(PreviewFor(file, En()), "↓ a.pdf");
  // The same incoming record reads as failed as soon as its error is not empty.
  file.error = "refused";
  EXPECT_EQ(PreviewFor(file, En()), "↓ a.pdf · failed");
}

// n1 is in the map and shows its host name; n2 is not, and falls back to the stored label and then
// to its id. The empty id gives the unknown-sender text even though a label is passed.
TEST(ChatModelTest, TitlesAndAvatars) {
  PeerMap peers;
  peers["n1"].hostname = "laptop";
  EXPECT_EQ(peerTitle("", peers, "x", En()), "Unknown sender");
  EXPECT_EQ(peerTitle("n1", peers, "stored", En()), "laptop");
  EXPECT_EQ(peerTitle("n2", peers, "stored", En()), "stored");
  EXPECT_EQ(peerTitle("n2", peers, "", En()), "n2");
  EXPECT_EQ(osAvatarIcon("darwin"), kit::Icon::kLaptopMac);
  EXPECT_EQ(osAvatarIcon("windows"), kit::Icon::kDesktopWindows);
  // The match ignores case, so "iOS" is found as "ios".
  EXPECT_EQ(osAvatarIcon("iOS"), kit::Icon::kLaptopMac);
  EXPECT_EQ(osAvatarIcon("android"), kit::Icon::kAndroid);
  EXPECT_EQ(osAvatarIcon("linux"), kit::Icon::kTerminal);
  EXPECT_EQ(osAvatarIcon(""), kit::Icon::kDevices);
}

// The incoming record covers the a.txt of 5 bytes, whichever peer it belongs to. The a.txt of 6
// bytes differs in size, and b.txt matches only a saved record, which does not count. Two ghosts
// remain, in the order of the waiting list.
TEST(ChatModelTest, WaitingFilesDescribedByAnyPeersIncomingRecordAreNoGhosts) {
  FileMessage recorded;
  recorded.peerId = "n1";
  recorded.kind = MessageKind::incoming;
  recorded.name = "a.txt";
  recorded.size = 5;
  FileMessage saved = recorded;
  saved.kind = MessageKind::saved;
  saved.name = "b.txt";
  const std::vector<bridge::CorvdropIncoming> waiting = {{"a.txt", 5, "", ""}, {"a.txt", 6, "", ""}, {"b.txt", 5, "", ""}};
  const std::vector<FileMessage> ghosts = GhostEntries(waiting, {recorded, saved}, util::Timestamp{1'000'000, false});
  ASSERT_EQ(ghosts.size(), 2u);
  EXPECT_EQ(ghosts[0].id, "ghost:a.txt");
  EXPECT_EQ(ghosts[0].size, 6);
  EXPECT_EQ(ghosts[1].name, "b.txt");
  EXPECT_TRUE(IsGhost(ghosts[1]));
  EXPECT_EQ(ghosts[1].kind, MessageKind::incoming);
}

TEST(ChatModelTest, DaysClocksAndTheSendersTime) {
  // These strings carry no zone and have to be read as local time, or the clock text below would
  // not be 09:00 on every machine.
  const util::Timestamp nine = *util::ParseIsoLenient("2024-05-01T09:00:00");
  const util::Timestamp eleven = *util::ParseIsoLenient("2024-05-01T11:00:00");
  // Only 13 hours and 10 minutes after eleven, yet on another day: days are compared by date, not
  // by distance.
  const util::Timestamp next = *util::ParseIsoLenient("2024-05-02T00:10:00");
  EXPECT_TRUE(SameDay(nine, eleven));
  EXPECT_FALSE(SameDay(eleven, next));
  EXPECT_EQ(DayOf(next), "2024-05-02");
  EXPECT_EQ(ClockText(nine), "09:00");
  FileMessage m = Text("hi", MessageDirection::receive);
  m.ts = eleven;
  EXPECT_FALSE(ShowsSentTime(m));
  // 59 seconds before the message's own time stays hidden, while 61 seconds after it, below, is
  // shown. The two cases also cover both signs of the difference.
  m.sentTs = util::Timestamp{eleven.micros - 59'000'000, true};
  EXPECT_FALSE(ShowsSentTime(m));
  m.sentTs = util::Timestamp{eleven.micros + 61'000'000, true};
  EXPECT_TRUE(ShowsSentTime(m));
}

TEST(ChatModelTest, MessagesGoByNodeIdOnly) {
  PeerMap peers;
  peers["n1"] = {};
  peers["n1"].id = "n1";
  peers["n1"].hostname = "laptop";
  peers["n1"].fqdn = "laptop.corv.test";
  peers["n1"].ipv6 = "fd7a::1";
  // Another device took the name the stored label holds: it is not dialled.
  peers["n9"] = peers["n1"];
  // n9 is a full copy of n1 until here, then gets its own id and an IPv4 address. The host names
  // stay equal, so only the id can tell the two apart. n1 has no IPv4 and is dialled at its IPv6
  // address.
  peers["n9"].id = "n9";
  peers["n9"].ipv4 = "100.64.0.9";
  EXPECT_EQ(DialHost("n1", peers), "fd7a::1");
  EXPECT_EQ(DialHost("n9", peers), "100.64.0.9");
  // An id that is not in the map gives no address, and neither does the empty id of the unknown
  // sender.
  EXPECT_EQ(DialHost("gone", peers), "");
  EXPECT_EQ(DialHost("", peers), "");
  auto prefs = std::make_shared<util::MemoryPrefStore>();
  auto store = state::PersistedMessagesStore::load(prefs);
  EXPECT_EQ(BestPeerLabel("n1", peers, *store), "laptop");
  // The store was loaded from empty preferences, so the label it gives for this id is the id
  // itself.
  EXPECT_EQ(BestPeerLabel("gone", peers, *store), "gone");
  bridge::PeerInfo bare;
  // With host name, DNS name and IPv4 all empty, the last choice in the order is left.
  bare.ipv6 = "fd7a::2";
  EXPECT_EQ(ChooserLabel(bare), "fd7a::2");
}

}  // namespace
}  // namespace velmora::messages
