// The statistics panel: the transport line for each kind of path, the
// orange marks for a bitrate near its target and for frames lost for good,
// the uptime's form, the size fallback, and where the panel sits.
#include <gtest/gtest.h>

#include <QLabel>

#include <chrono>
#include <string>
#include <vector>

#include "app/ui/desk/desk_stats_panel.h"
#include "app/ui/desk/desk_test_util.h"

namespace velmora::desk {
namespace {

using bridge::DeskStreamSession;
using bridge::DeskStreamStats;

DeskStreamStats PathStats(const std::string& transport, const std::string& node) {
  DeskStreamStats s;
  s.transport = transport;
  s.node = node;
  return s;
}

TEST(DeskStatsLinesTest, TheTransportLineNamesThePathAndItsShortFarEnd) {
  const struct {
    std::string transport, node;
    QString want;
  } cases[] = {
      {"udprelay", "region fra-1", "UDP-RELAY fra"},
      {"tcp", "100.64.0.7:47662", "TCP-RELAY 100.64.0.7"},
      {"direct", "[fd7a:115c:a1e0::1]:47660", QStringLiteral("DIRECT fd7a:115c…:1")},
      {"udp", "", "DIRECT"},
      {"udprelay", "relay.example.net", "UDP-RELAY relay"},
      {"udprelay", "10.1.2.3:3478", "UDP-RELAY 10.1.2.3"},
      {"tcp", "fd7a::1", "TCP-RELAY fd7a::1"},  // two groups: shown whole
      {"direct", "  nodeb:41641  ", "DIRECT nodeb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deskTransportLabel(PathStats(c.transport, c.node)), c.want) << c.transport << " " << c.node;
  }
}

TEST(DeskStatsLinesTest, MarksValuesThatNeedAttentionInOrange) {
  DeskStreamSession session;
  DeskStreamStats s;
  s.targetBitrate = 1000000;
  s.bitrate = 900;
  s.loss = 3;
  const auto line = [&](const QString& prefix) {
    for (const DeskStatsLine& l : deskStatsLines(s, session)) {
      if (l.text.startsWith(prefix)) return l;
    }
    ADD_FAILURE() << "no line " << prefix.toStdString();
    return DeskStatsLine{};
  };
  EXPECT_TRUE(line("900 Kbps").accent);
  EXPECT_FALSE(line("loss 3").accent);  // repaired loss alone is no worry
  s.bitrate = 899;
  EXPECT_FALSE(line("899 Kbps").accent);
  s.targetBitrate = 0;
  s.bitrate = 5000;
  EXPECT_FALSE(line("5000 Kbps").accent);
  s.discarded = 1;
  EXPECT_TRUE(line("loss 3").accent);
  EXPECT_TRUE(line("discarded 1").accent);
}

TEST(DeskStatsLinesTest, LinesInOrderWithTheirFallbacksAndOptionalOnes) {
  DeskStreamSession session;
  session.width = 1920;
  session.height = 1080;
  DeskStreamStats s;
  s.captureSource = "dxgi";
  s.hdr = true;
  s.fps = 59.94;
  s.bitrate = 8000;
  s.rtt = 12;
  s.uptime = 3725;
  s.repaired = 2;
  s.missed = 1;
  s.node = " region fra-1 ";
  s.transport = "udprelay";
  std::vector<QString> texts;
  for (const DeskStatsLine& l : deskStatsLines(s, session)) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<QString>{QStringLiteral("1920×1080"), QStringLiteral("DXGI · HDR"), "UDP-RELAY fra",
                                         "59.9 fps", "8000 Kbps", "12ms", "62m05s", "repaired 2", "missed 1"}));
  EXPECT_EQ(deskStatsLines(s, session)[2].tooltip, "region fra-1");

  s = DeskStreamStats();
  s.width = 1280;
  s.height = 0;
  s.captureSource = "x11";
  texts.clear();
  for (const DeskStatsLine& l : deskStatsLines(s, session)) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<QString>{QStringLiteral("1280×1080"), "X11", "DIRECT", "0.0 fps", "0 Kbps", "0s"}));
}

TEST(DeskStatsLinesTest, UptimeNeverFoldsMinutesIntoHours) {
  const std::pair<int64_t, QString> cases[] = {{0, "0s"}, {59, "59s"}, {60, "1m00s"}, {185, "3m05s"}, {3725, "62m05s"}};
  for (const auto& [seconds, want] : cases) EXPECT_EQ(deskUptimeText(seconds), want) << seconds;
}

TEST(DeskStatsLinesTest, ShortNodeCornerCases) {
  const std::pair<QString, QString> cases[] = {
      {"", ""},
      {"[]:1", "[]"},         // nothing between the brackets: not an address
      {":443", ":443"},       // a colon first is no port
      {"region ", "region"},  // trimmed first, so nothing follows the word
      {"[fd7a::1]:1", "fd7a::1"},
      {"fd7a:115c:a1e0:0:0:0:0:1", QStringLiteral("fd7a:115c…:1")},
  };
  for (const auto& [node, want] : cases) EXPECT_EQ(shortDeskStatsNode(node), want) << node.toStdString();
}

using DeskStatsPanelTest = test::DeskPageFixture;

TEST_F(DeskStatsPanelTest, ThePanelSitsOverTheBottomRightCornerWhileSwitchedOn) {
  fake.Script("deskStreamStats", {bridge::testing::FakeReply::Text(util::DumpJson({{"ok", true},
                                                                                   {"width", 1920},
                                                                                   {"height", 1080},
                                                                                   {"bitrate", 950},
                                                                                   {"targetBitrate", 1000000},
                                                                                   {"transport", "tcp"},
                                                                                   {"node", "100.64.0.7:47662"}}))});
  Open();
  Advance(std::chrono::seconds(1));
  EXPECT_FALSE(page->statsPanel()->isVisibleTo(page.get()));
  ASSERT_TRUE(ChooseMenuEntry(TitleAction("deskActionMore"), "stats"));
  StatsPanel* panel = page->statsPanel();
  ASSERT_TRUE(panel->isVisibleTo(page.get()));
  const QRect area = page->videoArea()->geometry();
  EXPECT_EQ(area.right() - panel->geometry().right(), 12);
  EXPECT_EQ(area.bottom() - panel->geometry().bottom(), 48);
  const std::vector<QLabel*> labels = panel->lineLabels();
  for (QLabel* l : labels) EXPECT_TRUE(l->isVisibleTo(panel)) << l->text().toStdString();
  ASSERT_GE(labels.size(), 4u);
  EXPECT_EQ(labels[1]->text(), "TCP-RELAY 100.64.0.7");
  EXPECT_EQ(labels[1]->toolTip(), "100.64.0.7:47662");
  EXPECT_EQ(labels[3]->text(), "950 Kbps");
  EXPECT_EQ(labels[3]->palette().color(QPalette::WindowText).rgba(), kStatsAccent);
  EXPECT_EQ(labels[2]->palette().color(QPalette::WindowText).rgba(), kStatsDimmed);
}

}  // namespace
}  // namespace velmora::desk
