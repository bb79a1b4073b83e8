/*
 * Feeds byte strings to the observer and compares the directories its callback collects. The cases
 * cover the URI forms that count, the sequences that must be ignored, reports cut at each possible
 * position, and the length limit from both sides. Each case starts with a fresh Seen, so no parser
 * state carries over.
 */
#include "app/ui/terminal/terminal_cwd_observer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::terminal {
namespace {

// The callback captures this, so a Seen must stay where it was made; a copy would still write to
// the first one's dirs.
struct Seen {
  std::vector<QString> dirs;
  TerminalCwdObserver observer{[this](const QString& d) { dirs.push_back(d); }};
};

std::string Osc7(const std::string& uri, const std::string& end = "\a") { return "\033]7;" + uri + end; }

TEST(TerminalCwdObserverTest, ReportsTheDirectoriesOfFileUris) {
  struct Case {
    const char* uri;
    const char* expected;  // nullptr: ignored
  };
  const Case kCases[] = {
      {"file:///home/u", "/home/u"},
      {"file://localhost/home/u", "/home/u"},
      {"FILE://LocalHost/home/u", "/home/u"},
      {"file://nas/home/u", "//nas/home/u"},
      {"file://host/C:/Users/u", "//host/C:/Users/u"},
      {"file:///C:/Users/u", "C:\\Users\\u"},
      {"file:///home/my%20dir", "/home/my dir"},
      {"file:///caf%C3%A9", "/café"},
      {"file:///", "/"},
      {"file:///tmp?x=1#frag", "/tmp"},
      {"file://", nullptr},
      {"file://nas", nullptr},
      {"http://host/home/u", nullptr},
      {"file:///bad%zz", nullptr},
      {"file:///bad%C3", nullptr},
      {"file:///trailing%2", nullptr},
      {"file:///a\tb", nullptr},
      {"file:///a\x7f", nullptr},
      {"nocolon", nullptr},
      {"1ab:///x", nullptr},
  };
  for (const Case& c : kCases) {
    Seen s;
    s.observer.add(Osc7(c.uri));
    if (c.expected) {
      ASSERT_EQ(s.dirs.size(), 1u) << c.uri;
      EXPECT_EQ(s.dirs[0], QString::fromUtf8(c.expected)) << c.uri;
    } else {
      // The message is built when the check fails, so dirs[0] exists whenever it is read.
      EXPECT_TRUE(s.dirs.empty()) << c.uri << " gave " << s.dirs[0].toStdString();
    }
  }
}

TEST(TerminalCwdObserverTest, OtherOscStringsAndPlainOutputReportNothing) {
  Seen s;
  s.observer.add("ls\r\n\033[1;32mfile\033[0m \033]0;title\a\033]8;;file:///x\033\\link\033]8;;\033\\");
  // A 7 without its semicolon, a 7 with an empty URI, and a CSI where the OSC opener should be.
  s.observer.add("\033]7\a\033]7;\a\033[7;file:///x\a");
  EXPECT_TRUE(s.dirs.empty());
}

TEST(TerminalCwdObserverTest, BothTerminatorsEndAReportSplitAnywhere) {
  const std::string stream = Osc7("file:///one") + "out" + Osc7("file:///two", "\033\\") + "\033\033]7;file:///three\a";
  // Both ends are included, so one of the two chunks may be empty. The third report opens with a
  // doubled ESC, which the cut may also split.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    Seen s;
    s.observer.add(stream.substr(0, cut));
    s.observer.add(stream.substr(cut));
    ASSERT_EQ(s.dirs, (std::vector<QString>{"/one", "/two", "/three"})) << "cut at " << cut;
  }
}

TEST(TerminalCwdObserverTest, AnEscapeInsideTheBodyIsDroppedWithTheByteAfterIt) {
  Seen s;
  s.observer.add("\033]7;file:///a\033xb\a");
  EXPECT_EQ(s.dirs, std::vector<QString>{"/ab"});
}

TEST(TerminalCwdObserverTest, AnOversizedBodyIsSkippedUpToItsTerminator) {
  for (const std::string end : {"\a", "\033\\"}) {
    Seen s;
    s.observer.add("\033]7;file:///" + std::string(16385, 'a'));
    s.observer.add("still the long body" + end);
    s.observer.add(Osc7("file:///next"));
    EXPECT_EQ(s.dirs, std::vector<QString>{"/next"});
  }
  // A body of exactly the limit is still read.
  Seen s;
  const std::string path = "/" + std::string(TerminalCwdObserver::kMaxBody - 10, 'p');
  s.observer.add(Osc7("file://" + path));
  ASSERT_EQ(s.dirs.size(), 1u);
  EXPECT_EQ(s.dirs[0].size(), static_cast<qsizetype>(path.size()));
}

TEST(TerminalCwdObserverTest, ResetForgetsAHalfReadReport) {
  Seen s;
  s.observer.add("\033]7;file:///ha");
  s.observer.reset();
  // After the reset these bytes are plain output, and the BEL ends nothing.
  s.observer.add("lf\a");
  EXPECT_TRUE(s.dirs.empty());
}

}  // namespace
}  // namespace velmora::terminal
