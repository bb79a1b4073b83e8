/*
 * Takes a snapshot of the visible terminal page and setup guide, searching the application's live
 * widgets afresh on each call, so no widget pointer outlives a call. The guide is read first and
 * apart from the page: its fields are filled even when no page is visible. Text comes from the
 * active tab's terminal model, not from pixels; the screenshots reuse the same two searches.
 */
#include "app/window/xvfb/terminal_window_probe.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include "app/ui/terminal/mesh_exec_guide.h"
#include "app/ui/terminal/remote_ssh_page.h"
#include "app/ui/terminal/terminal_session.h"
#include "app/ui/terminal/terminal_tab.h"

namespace velmora::xvfb {

namespace {

using halvern::terminal::TerminalColor;
using halvern::terminal::TerminalLine;

std::string LineText(const TerminalLine& line) {
  std::u32string text;
  for (const auto& cell : line) {
    if (cell.width == 0) continue;  // the right half of a wide character
    // A cell without text counts as a blank, which keeps later text in its column.
    text += cell.text.empty() ? std::u32string(U" ") : cell.text;
  }
  while (!text.empty() && text.back() == U' ') text.pop_back();
  return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size())).toStdString();
}

terminal::RemoteSshPage* ShownPage() {
  // The page is nested in a window, so top-level widgets alone would miss it; isVisible() also
  // rules out pages whose window is hidden.
  for (QWidget* w : QApplication::allWidgets()) {
    if (auto* page = qobject_cast<terminal::RemoteSshPage*>(w); page != nullptr && page->isVisible()) return page;
  }
  return nullptr;
}

terminal::MeshExecGuideDialog* ShownGuide() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* guide = qobject_cast<terminal::MeshExecGuideDialog*>(w); guide != nullptr && guide->isVisible()) {
      return guide;
    }
  }
  return nullptr;
}

void ReadEmulator(const terminal::TerminalTab& tab, TerminalWindowLook* look) {
  const halvern::terminal::TerminalModel& m = *tab.terminal;
  for (size_t i = 0; i < m.scrollbackSize(); ++i) look->lines.push_back(LineText(m.scrollbackLine(i)));
  for (int row = 0; row < m.rows(); ++row) {
    const TerminalLine line = m.screenLine(row);
    look->lines.push_back(LineText(line));
    // Only screen rows are tried, not the scroll-back, and the first match stays.
    if (look->errorLine.empty() && look->lines.back().rfind("! ", 0) == 0) {
      look->errorLine = look->lines.back();
      // The matched prefix means the line has cells, so line[0] exists; palette index 1 is ANSI
      // red.
      look->errorRed = line[0].fg == TerminalColor{TerminalColor::Kind::kIndexed, 1};
    }
  }
  // Counted from the top of the scroll-back: 120 scrolled lines and cursor row 3 give 123. The
  // trim below then keeps at least 124 lines, so a blank cursor line stays in place.
  look->cursorLine = m.scrollbackSize() + static_cast<size_t>(m.cursorRow());
  while (look->lines.size() > look->cursorLine + 1 && look->lines.back().empty()) look->lines.pop_back();
  look->altScreen = m.altScreen();
  look->live = tab.sessionId.has_value();
}

}  // namespace

TerminalWindowLook LookAtTerminalWindow() {
  TerminalWindowLook look;
  if (terminal::MeshExecGuideDialog* guide = ShownGuide()) {
    look.guide = true;
    look.guideWindow = guide->winId();
    const QPushButton* again = guide->tryAgainButton();
    look.tryAgain = again->mapToGlobal(again->rect().center());
  }
  terminal::RemoteSshPage* page = ShownPage();
  if (page == nullptr) return look;
  look.shown = true;
  look.window = page->window()->winId();
  if (const terminal::TerminalTab* tab = page->sessions().activeTab()) ReadEmulator(*tab, &look);
  if (const auto* chip = page->findChild<QLabel*>("terminal-tab-label")) look.chip = chip->text();
  if (page->badge()->isVisible()) {
    if (const auto* text = page->badge()->findChild<QLabel*>()) look.badge = text->text();
  }
  return look;
}

// grab() renders the widget itself, so windows covering it do not show. Step "back" gives
// terminal-back.png and, with the guide up, terminal-back-guide.png.
void SaveTerminalWindowShots(const std::string& dir, const std::string& step) {
  const QString base = QString::fromStdString(dir + "/terminal-" + step);
  if (terminal::RemoteSshPage* page = ShownPage()) page->window()->grab().save(base + ".png");
  if (terminal::MeshExecGuideDialog* guide = ShownGuide()) guide->grab().save(base + "-guide.png");
}

}  // namespace velmora::xvfb
