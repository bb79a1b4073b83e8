// Real programs in a local pseudo-terminal wired to a view at 80×24:
// vttest's first cursor-movement screen and `ls --color` of a small tree,
// checked cell by cell.
#include <signal.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/pty/process.h"
#include "platform/pty/pty.h"
#include "platform/terminal/terminal_model.h"
#include "platform/terminal/terminal_view.h"
#include "build_paths.h"

namespace halvern::terminal {
namespace {

// A quiet machine draws either screen in well under a second.
constexpr int kDeadlineMs = 15000;

// Two threads meet in pending_ alone: the reader appends the program's bytes to it under mu_, and
// WaitFor takes them out and feeds the model on the test's own thread. The model and the view are
// never touched by the reader.
class PtySession {
 public:
  PtySession() : model_(80, 24), view_(&model_) {
    // The view truncates its width to whole cells, so a fractional cell width needs the extra
    // pixel. With cells 7.83 wide, 80 of them are 626.4, cut to 626, which holds only 79 columns;
    // 627 holds 80. The cell height is already a whole number.
    view_.resize(static_cast<int>(80 * view_.cellSize().width()) + 1, static_cast<int>(24 * view_.cellSize().height()));
  }
  ~PtySession() {
    if (process_) {
      (void)process_->SignalGroup(SIGKILL);
      (void)process_->Wait();
    }
    // The reader leaves its loop only when a Read fails, so the close comes before the join.
    if (pty_) (void)pty_->Close();
    // The join has to happen in this body: mu_ and pending_ are declared after reader_ and so are
    // destroyed before it, and destroying a thread that is still joinable ends the process.
    if (reader_.joinable()) reader_.join();
  }

  // A failed ASSERT returns from Start alone, which can leave pty_ or process_ null; the
  // destructor checks both for that reason.
  void Start(pty::Command cmd) {
    auto t = pty::Pty::Open();
    ASSERT_TRUE(t.ok());
    pty_ = *t;
    // The size is set before the program starts, so the first size it asks for is already 80×24.
    ASSERT_FALSE(pty_->Resize(80, 24));
    ASSERT_EQ(model_.cols(), 80);
    ASSERT_EQ(model_.rows(), 24);
    // Query answers from the emulator go back to the program.
    model_.onOutput = [this](std::string_view b) {
      (void)pty_->Write(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    };
    auto p = pty::Start(*pty_, cmd);
    ASSERT_TRUE(p.ok());
    process_ = *p;
    reader_ = std::thread([this] {
      uint8_t buf[4096];
      for (;;) {
        auto n = pty_->Read(buf);
        if (!n.ok()) return;
        // Locked only after Read has returned, so a read that blocks never holds up WaitFor.
        std::lock_guard<std::mutex> lock(mu_);
        pending_.append(reinterpret_cast<const char*>(buf), *n);
      }
    });
  }

  void Type(std::string_view keys) {
    (void)pty_->Write(std::span(reinterpret_cast<const uint8_t*>(keys.data()), keys.size()));
  }

  // Feeds output to the model until `done` holds; false at the deadline.
  bool WaitFor(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < kDeadlineMs) {
      std::string chunk;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The swap empties pending_ in one step, and the lock is gone before the model parses the
        // chunk.
        chunk.swap(pending_);
      }
      model_.write(chunk);
      // Lets the view's frame timer fire and its paint events run between chunks.
      QCoreApplication::processEvents();
      if (done()) {
        std::printf("screen ready after %lld ms\n", static_cast<long long>(t.elapsed()));
        return true;
      }
      QThread::msleep(10);
    }
    return false;
  }

  char32_t At(int row, int col) const {
    // Only the first code point counts, so combining marks are left out, and an empty cell reads
    // as a space.
    const TerminalCell c = model_.cell(row, col);
    return c.text.empty() ? U' ' : c.text[0];
  }
  std::u32string Row(int row) const {
    // Always 80 code points, one a cell, so an index into the string is a column.
    std::u32string s;
    for (int col = 0; col < 80; ++col) s += At(row, col);
    return s;
  }

  std::string Screen() const {
    std::string out;
    for (int row = 0; row < 24; ++row) out += QString::fromUcs4(Row(row).data(), 80).toStdString() + "\n";
    return out;
  }

  void Shot(const char* name) {
    QDir().mkpath(VELMORA_TERMINAL_SHOT_DIR);
    const QString path = QString(VELMORA_TERMINAL_SHOT_DIR) + "/" + name;
    ASSERT_TRUE(view_.grab().toImage().save(path));
    std::printf("screenshot: %s\n", qPrintable(path));
  }

  // Declared before the view, so it is destroyed after it: the view's destructor still writes to
  // the model.
  TerminalModel model_;
  TerminalView view_;

 private:
  std::shared_ptr<pty::Pty> pty_;
  std::shared_ptr<pty::Process> process_;
  std::thread reader_;
  std::mutex mu_;
  std::string pending_;
};

bool HaveProgram(const char* path) { return QFile::exists(path); }

// The border: '*' round the edge, '+' just inside it.
bool BorderIsUnbroken(const PtySession& s) {
  for (int col = 0; col < 80; ++col) {
    if (s.At(0, col) != U'*' || s.At(23, col) != U'*') return false;
  }
  for (int row = 0; row < 24; ++row) {
    if (s.At(row, 0) != U'*' || s.At(row, 79) != U'*') return false;
  }
  for (int col = 1; col < 79; ++col) {
    if (s.At(1, col) != U'+' || s.At(22, col) != U'+') return false;
  }
  for (int row = 1; row < 23; ++row) {
    if (s.At(row, 1) != U'+' || s.At(row, 78) != U'+') return false;
  }
  return true;
}

// A closed rectangle of 'E' inside the border, blank between it and the border.
bool HasFrameOfE(const PtySession& s) {
  int top = -1, bottom = -1, left = -1, right = -1;
  for (int row = 2; row < 22; ++row) {
    const std::u32string r = s.Row(row);
    // The search is limited to columns 2 to 77, inside both rings of the border. A row with an 'E'
    // only past 77 is skipped by the test below.
    const size_t first = r.find(U'E', 2), last = r.rfind(U'E', 77);
    if (first == std::u32string::npos || first > 77) continue;
    if (top < 0) {
      top = row;
      left = static_cast<int>(first);
      right = static_cast<int>(last);
    }
    bottom = row;
  }
  // A difference of 2 means three rows or columns, the smallest rectangle that has an inside.
  if (top < 0 || bottom - top < 2 || right - left < 2) return false;
  for (int col = left; col <= right; ++col) {
    if (s.At(top, col) != U'E' || s.At(bottom, col) != U'E') return false;
  }
  for (int row = top; row <= bottom; ++row) {
    if (s.At(row, left) != U'E' || s.At(row, right) != U'E') return false;
  }
  for (int row = 2; row < 22; ++row) {
    for (int col = 2; col < 78; ++col) {
      // Cells within the rectangle are not checked, so text written there does not fail the test.
      const bool inside = row >= top && row <= bottom && col >= left && col <= right;
      if (!inside && s.At(row, col) != U' ') return false;
    }
  }
  return true;
}

TEST(TerminalPtyTest, VttestCursorMovementScreen) {
  if (!HaveProgram("/usr/bin/vttest")) GTEST_SKIP() << "vttest is not installed (scripts/setup)";
  PtySession s;
  s.Start({"/usr/bin/vttest", {"vttest"}, "", {"TERM=xterm", "PATH=/usr/bin:/bin", "LANG=C"}});
  // The key is typed only once the menu is up and has asked for it.
  ASSERT_TRUE(s.WaitFor([&] { return s.Screen().find("Enter choice number") != std::string::npos; }))
      << "no main menu:\n" << s.Screen();
  s.Type("1\r");
  const bool ok = s.WaitFor([&] { return BorderIsUnbroken(s) && HasFrameOfE(s); });
  // Taken before the assertion, so a failed run leaves its picture too.
  s.Shot("vttest_movements.png");
  ASSERT_TRUE(ok) << s.Screen();
}

TEST(TerminalPtyTest, LsColoursLandInTheirCells) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString root = dir.path();
  ASSERT_TRUE(QDir(root).mkdir("adir"));
  QFile plain(root + "/bplain");
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  QFile exe(root + "/cexe");
  ASSERT_TRUE(exe.open(QIODevice::WriteOnly));
  exe.close();
  ASSERT_TRUE(exe.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  ASSERT_TRUE(QFile::link(root + "/bplain", root + "/dlink"));

  PtySession s;
  s.Start({"/bin/ls",
           {"ls", "--color=always", "-1"},
           root.toStdString(),
           {"LS_COLORS=rs=0:di=01;34:ln=01;36:ex=01;32:fi=0", "LC_ALL=C", "PATH=/usr/bin:/bin"}});
  // Under LC_ALL=C the names sort by byte and -1 puts one on each row, so dlink is last, on row 3.
  // Once it is there, the three names above it are complete.
  ASSERT_TRUE(s.WaitFor([&] { return s.Row(3).rfind(U"dlink", 0) == 0; }));
  struct Expect {
    int row;
    int length;
    int index;  // -1: the default colour
    bool bold;
  };
  // Colour codes 30 to 37 are indices 0 to 7: 01;34 gives bold and index 4 for the directory,
  // 01;32 index 2 for the executable, 01;36 index 6 for the link. Bold must not move the index up
  // to the bright colours. The lengths are those of the four names.
  const Expect expected[] = {{0, 4, 4, true}, {1, 6, -1, false}, {2, 4, 2, true}, {3, 5, 6, true}};
  for (const Expect& e : expected) {
    for (int col = 0; col < e.length; ++col) {
      const TerminalCell c = s.model_.cell(e.row, col);
      const TerminalColor want =
          e.index < 0 ? TerminalColor{} : TerminalColor{TerminalColor::Kind::kIndexed, static_cast<uint8_t>(e.index)};
      EXPECT_EQ(c.fg, want) << "row " << e.row << " col " << col;
      EXPECT_EQ(c.bold, e.bold) << "row " << e.row << " col " << col;
    }
  }
  // The colour stops with the name.
  EXPECT_EQ(s.model_.cell(0, 4).fg, TerminalColor{});
  s.Shot("ls_color.png");
}

}  // namespace
}  // namespace halvern::terminal
