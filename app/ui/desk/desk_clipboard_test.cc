// Clipboard sync with the host: the size limits, echo suppression, quiet
// first passes, which of text and image wins in each direction, and what
// stays local (an inactive window, a password manager's copy).
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/desk/desk_test_util.h"

namespace velmora::desk {
namespace {

using bridge::testing::FakeReply;
using namespace std::chrono_literals;

struct DeskClipboardTest : test::DeskPageFixture {
  util::Json host = util::Json::object();                         // what the host's next poll answers
  std::optional<std::pair<std::string, std::string>> localImage;  // path, hash

  DeskClipboardTest() {
    fake.Script("deskStreamClipboard", {FakeReply::Text(R"({"ok":true})")});
    fake.Script("deskStreamClipboardImage", {FakeReply::Text(R"({"ok":true})")});
    fake.Script("clipboardSetImage", {FakeReply::Of(true)});
    fake.On("deskStreamClipboardPoll",
            [this](const bridge::testing::LoggedCall&) { return FakeReply::Text(util::DumpJson(host)); });
    fake.On("clipboardReadImage", [this](const bridge::testing::LoggedCall&) {
      if (!localImage) return FakeReply::Null();
      return FakeReply::Of(channel::Map{{"path", localImage->first}, {"hash", localImage->second}});
    });
    Clipboard()->clear();
  }

  static QClipboard* Clipboard() { return QGuiApplication::clipboard(); }
  void Pass() {
    Advance(500ms);
    Run();
  }

  // The texts sent to the host so far.
  std::vector<QString> SentTexts() const {
    std::vector<QString> out;
    for (const auto& c : fake.CallsOf("deskStreamClipboard")) {
      const util::Json m = util::Json::parse(channel::Text(c.arguments, "msgJSON"));
      EXPECT_EQ(m["t"], "ctl.clipboard");
      out.push_back(QString::fromStdString(m["text"].get<std::string>()));
    }
    return out;
  }
};

TEST_F(DeskClipboardTest, TextGoesOutWithinBothLimits) {
  Open();
  const QString atLimit(102400, QLatin1Char('a'));
  Clipboard()->setText(atLimit);
  Pass();
  ASSERT_EQ(SentTexts(), std::vector<QString>{atLimit});
  Pass();
  EXPECT_EQ(SentTexts().size(), 1u);  // unchanged: not sent again

  Clipboard()->setText(QString(102401, QLatin1Char('b')));
  Pass();
  // 50,000 three-byte characters are short enough but make a message over 122,880 bytes.
  Clipboard()->setText(QString(50000, QChar(0x20AC)));
  Pass();
  EXPECT_EQ(SentTexts().size(), 1u);
  EXPECT_EQ(Calls("clipboardReadImage"), 0u);  // an oversized text is no reason to look for an image
}

TEST_F(DeskClipboardTest, HostTextIsWrittenOnceAndNotEchoed) {
  Open();
  int changes = 0;
  QObject::connect(Clipboard(), &QClipboard::dataChanged, page.get(), [&changes] { changes++; });
  host = {{"text", "from the host"}};
  for (int i = 0; i < 4; ++i) Pass();
  EXPECT_EQ(Clipboard()->text(), "from the host");
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(SentTexts().empty());

  // The user copies the same words again after something else: they go out.
  Clipboard()->setText("mine");
  Pass();
  Clipboard()->setText("from the host");
  Pass();
  EXPECT_EQ(SentTexts(), (std::vector<QString>{"mine", "from the host"}));
}

TEST_F(DeskClipboardTest, ImagesGoOutQuietlyOnTheFirstPassAndAnnouncedLater) {
  Open();
  localImage = {{"/tmp/clip-1.png", "h1"}};
  Pass();
  ASSERT_EQ(Calls("deskStreamClipboardImage"), 1u);
  EXPECT_EQ(channel::Text(fake.CallsOf("deskStreamClipboardImage")[0].arguments, "localPath"), "/tmp/clip-1.png");
  EXPECT_EQ(NoticeText(), "");
  Pass();
  EXPECT_EQ(Calls("deskStreamClipboardImage"), 1u);  // the same hash
  localImage = {{"/tmp/clip-2.png", "h2"}};
  Pass();
  EXPECT_EQ(Calls("deskStreamClipboardImage"), 2u);
  EXPECT_EQ(NoticeText(), "Image sent to the remote computer");
}

TEST_F(DeskClipboardTest, HostImagesArePlacedQuietlyOnTheFirstPollAndAnnouncedLater) {
  Open();
  host = {{"img", "/tmp/host-1.png"}, {"imgHash", "r1"}};
  Pass();
  ASSERT_EQ(Calls("clipboardSetImage"), 1u);
  EXPECT_EQ(channel::Text(fake.CallsOf("clipboardSetImage")[0].arguments, "path"), "/tmp/host-1.png");
  EXPECT_EQ(NoticeText(), "");
  Pass();
  EXPECT_EQ(Calls("clipboardSetImage"), 1u);
  host = {{"img", "/tmp/host-2.png"}, {"imgHash", "r2"}};
  Pass();
  EXPECT_EQ(Calls("clipboardSetImage"), 2u);
  EXPECT_EQ(NoticeText(), QStringLiteral("Image from the remote computer copied to your clipboard — ready to paste"));
  // What came in is not sent back when the local clipboard now holds it.
  localImage = {{"/tmp/local-copy.png", "r2"}};
  Pass();
  EXPECT_EQ(Calls("deskStreamClipboardImage"), 0u);
}

TEST_F(DeskClipboardTest, TextWinsOverAnImageGoingOutAndAnImageWinsComingIn) {
  Open();
  localImage = {{"/tmp/clip.png", "h1"}};
  Clipboard()->setText("caption");
  host = {{"text", "host words"}, {"img", "/tmp/host.png"}, {"imgHash", "r1"}};
  Pass();
  EXPECT_EQ(SentTexts(), std::vector<QString>{"caption"});
  EXPECT_EQ(Calls("deskStreamClipboardImage"), 0u);
  EXPECT_EQ(Calls("clipboardSetImage"), 1u);
  EXPECT_EQ(Clipboard()->text(), "caption");  // the host's text was not applied
}

TEST_F(DeskClipboardTest, AnInactiveWindowSendsNothingYetStillReceives) {
  windowActive = false;
  Open();
  Clipboard()->setText("typed in another program");
  localImage = {{"/tmp/clip.png", "h1"}};
  Pass();
  Pass();
  EXPECT_TRUE(SentTexts().empty());
  EXPECT_EQ(Calls("clipboardReadImage"), 0u);
  host = {{"text", "from the host"}};
  Pass();
  EXPECT_EQ(Clipboard()->text(), "from the host");

  windowActive = true;
  Clipboard()->setText("now here");
  Pass();
  EXPECT_EQ(SentTexts(), std::vector<QString>{"now here"});
}

TEST_F(DeskClipboardTest, APasswordManagersCopyIsNeverSent) {
  Open();
  auto* mime = new QMimeData;
  mime->setText("hunter2");
  mime->setData("x-kde-passwordManagerHint", "secret");
  Clipboard()->setMimeData(mime);
  localImage = {{"/tmp/clip.png", "h1"}};
  for (int i = 0; i < 3; ++i) Pass();
  EXPECT_TRUE(SentTexts().empty());
  EXPECT_EQ(Calls("deskStreamClipboardImage"), 0u);
}

TEST_F(DeskClipboardTest, SyncSwitchedOffPausesBothWaysAndOnAgainIsAQuietFirstPass) {
  Open();
  page->_setClipboardSync(false);
  Clipboard()->setText("while off");
  host = {{"img", "/tmp/host.png"}, {"imgHash", "r1"}};
  Pass();
  EXPECT_FALSE(state::AppPrefs::deskClipboardSyncEnabled(*store));
  EXPECT_TRUE(SentTexts().empty());
  EXPECT_EQ(Calls("deskStreamClipboardPoll"), 0u);
  page->_setClipboardSync(true);
  Pass();
  EXPECT_EQ(SentTexts(), std::vector<QString>{"while off"});
  EXPECT_EQ(Calls("clipboardSetImage"), 1u);
  EXPECT_EQ(NoticeText(), "");  // the first pass after switching on is quiet
}

}  // namespace
}  // namespace velmora::desk
