// The desk window on a real X server: on a 1440×900 Xvfb the window of a
// 1920×1080 session settles in one fitting pass, and the X server's own
// account of the window (xdotool getwindowgeometry) is the size and place
// its fit diagnostics report; the pointer's clicks open a title-bar menu and
// choose one of its rows; xclip, another X client, copies to the host and
// pastes from it. The engine is the scripted desk session.
// Exits 0 on success, 1 on a mismatch, 77 when Xvfb, xdotool or xclip is
// missing.
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/halvern/halvern.h"
#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/bridge/halvern/testing/scenarios.h"
#include "app/state/app_prefs.h"
#include "app/ui/desk/desk_parts.h"
#include "app/util/json_strict.h"
#include "app/util/pref_store.h"
#include "app/util/ui_clock.h"
#include "app/window/desk_window_root.h"
#include "app/window/xvfb/qt_on_xvfb.h"

namespace {

using namespace velmora;

// The fake's open channel, the window's own id and the `Halvern` instance its page calls have to
// agree on this token.
constexpr int64_t kToken = 3;
constexpr int kHangGuardMs = 30000;

int Fail(const std::string& why) {
  std::fprintf(stderr, "desk_window_xvfb: %s\n", why.c_str());
  return 1;
}

// Clicks with the X server's pointer from another process, so the position must be in global
// coordinates. True means xdotool finished within 10 s and exited with 0; the window handles the
// click only when events are next pumped.
bool Click(QPoint global) {
  QProcess xdotool;
  xdotool.start("xdotool", {"mousemove", QString::number(global.x()), QString::number(global.y()), "click", "1"});
  return xdotool.waitForFinished(10000) && xdotool.exitCode() == 0;
}

// Runs the fake engine's queue and Qt's in turn, as a condition may need both to move. The
// condition is tested before the guard, so one that already holds returns without pumping.
template <typename F>
bool PumpUntil(QApplication& app, velmora::bridge::testing::FakeChannelHost& fake, F done) {
  QElapsedTimer waited;
  waited.start();
  while (!done()) {
    if (waited.elapsed() > kHangGuardMs) return false;
    fake.RunPending();
    app.processEvents(QEventLoop::AllEvents, 20);
  }
  std::printf("pumped %lld ms\n", static_cast<long long>(waited.elapsed()));
  return true;
}

// Finds the menu among the button's descendants, so a menu parented elsewhere is not seen. Hidden
// menus are passed over; null means that none is showing.
QMenu* ShownMenu(const QWidget& button) {
  for (QMenu* m : button.findChildren<QMenu*>()) {
    if (m->isVisible()) return m;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (QStandardPaths::findExecutable("xdotool").isEmpty()) {
    std::printf("skipped: xdotool is missing\n");
    return 77;
  }
  std::string why;
  // The X server has to run before QApplication is constructed, which connects to the display.
  // Being declared earlier, `x` is also destroyed after `app`.
  std::unique_ptr<velmora::xvfb::QtOnXvfb> x = velmora::xvfb::QtOnXvfb::Start("1440x900x24", &why);
  if (!x) {
    std::printf("skipped: no X server: %s\n", why.c_str());
    return 77;
  }
  QApplication app(argc, argv);

  bridge::testing::FakeChannelHost fake;
  fake.Open(kToken);
  bridge::Halvern::Attach(fake.host(), "");
  bridge::testing::DeskSession(fake);
  util::QtUiClock clock;
  auto store = std::make_shared<util::MemoryPrefStore>();
  auto prefs = state::AppPrefs::load(store);

  std::optional<util::Json> firstFit;
  auto* top = new QWidget;
  // The window is deleted by hand at the end, so closing it must not delete it as well.
  top->setAttribute(Qt::WA_DeleteOnClose, false);
  top->setWindowFlag(Qt::FramelessWindowHint, true);
  auto* layout = new QVBoxLayout(top);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* root = new window::DeskWindowRoot(
      {kToken, "nodeb", "nodeb", "linux"},
      [&](desk::WindowOps& ops) {
        return desk::DeskStreamPageDeps{bridge::Halvern::instance(kToken), clock, *prefs, store, ops, nullptr,
                                        nullptr};
      },
      [] { return util::Pending<std::optional<QRectF>>::Ready(window::ScreenWorkArea()); }, [] {}, top);
  layout->addWidget(root);
  // The start is centred on the 1440×900 screen: (1440 - 1000) / 2 = 220 and (900 - 680) / 2 =
  // 110.
  top->resize(1000, 680);
  top->move(220, 110);
  top->show();

  QElapsedTimer waited;
  waited.start();
  // CallsOf returns the whole log each time; this index lives across turns so that each fit is
  // printed once.
  size_t notes = 0;
  while (waited.elapsed() < kHangGuardMs) {
    fake.RunPending();
    app.processEvents(QEventLoop::AllEvents, 20);
    const auto calls = fake.CallsOf("deskStreamNoteFit");
    for (; notes < calls.size(); ++notes) {
      const std::string fit = channel::Text(calls[notes].arguments, "fitJSON");
      std::printf("fitdiag %s\n", fit.c_str());
      // Only the first pass is kept: the checks below compare its aim with where the window ended
      // up.
      if (!firstFit) firstFit = util::Json::parse(fit);
    }
    // A settled fitter is not enough: at least 1.5 s must pass, so that a further pass has time to
    // show. Running into the hang guard just ends the loop, and the checks that follow decide the
    // outcome.
    if (firstFit && root->fitter().settled() && waited.elapsed() > 1500) break;
  }
  std::printf("waited %lld ms (hang guard %d ms)\n", static_cast<long long>(waited.elapsed()), kHangGuardMs);
  if (!firstFit) return Fail("no fit diagnostics");
  const util::Json& f = *firstFit;
  if (f.value("flags", "") != "shrink-settled,resized,positioned") return Fail("flags " + f.value("flags", ""));
  // The count stays 0 when the first pass is not followed by a corrective one.
  if (root->fitter().iterations() != 0 || !root->fitter().settled()) return Fail("more than one pass");
  if (notes < 1) return Fail("no pass");

  QProcess xdotool;
  // On X11 winId() is the server's own window id, so xdotool measures this very window.
  xdotool.start("xdotool", {"getwindowgeometry", QString::number(top->winId())});
  if (!xdotool.waitForFinished(10000)) return Fail("xdotool did not finish");
  const QString out = QString::fromUtf8(xdotool.readAllStandardOutput());
  std::printf("%s", out.toStdString().c_str());
  const QRegularExpressionMatch pos = QRegularExpression(R"(Position: (-?\d+),(-?\d+))").match(out);
  const QRegularExpressionMatch size = QRegularExpression(R"(Geometry: (\d+)x(\d+))").match(out);
  if (!pos.hasMatch() || !size.hasMatch()) return Fail("unreadable xdotool output");
  // Outer less content size is the frame's share, which is added to the content size aimed at.
  // With a wanted width of 1200, content 1000 and outer 1010 this gives 1210.
  const int wantOuterW = f["wantW"].get<int>() - f["contentW"].get<int>() + f["outerW"].get<int>();
  const int wantOuterH = f["wantH"].get<int>() - f["contentH"].get<int>() + f["outerH"].get<int>();
  if (pos.captured(1).toInt() != f["winX"].get<int>() || pos.captured(2).toInt() != f["winY"].get<int>()) {
    return Fail("the window is not where the diagnostics say");
  }
  // The position has to match exactly, while the size may be off by one pixel each way.
  if (std::abs(size.captured(1).toInt() - wantOuterW) > 1 || std::abs(size.captured(2).toInt() - wantOuterH) > 1) {
    return Fail("the window's size is not the one the diagnostics aimed at");
  }
  std::printf("ok: %dx%d at %d,%d\n", wantOuterW, wantOuterH, f["winX"].get<int>(), f["winY"].get<int>());

  // The pointer's own clicks: one opens the more menu, one on its first row
  // switches the statistics on.
  QWidget* more = nullptr;
  for (QWidget* w : root->page().titleBar()->actions()) {
    if (w->objectName() == "deskActionMore") more = w;
  }
  if (more == nullptr) return Fail("no more button");
  if (!Click(more->mapToGlobal(more->rect().center()))) return Fail("xdotool could not click");
  QMenu* menu = nullptr;
  // The condition also stores the menu it finds, so `menu` is set whenever the pump succeeds.
  if (!PumpUntil(app, fake, [&] { return (menu = ShownMenu(*more)) != nullptr; })) return Fail("no menu opened");
  QWidget* row = nullptr;
  for (QAction* a : menu->actions()) {
    // The row is known by its data and not its translated text. The cast relies on it being a
    // QWidgetAction, whose widget gives the place to click.
    if (a->data().toString() == "stats") row = static_cast<QWidgetAction*>(a)->defaultWidget();
  }
  if (row == nullptr) return Fail("no stats row");
  if (!Click(row->mapToGlobal(row->rect().center()))) return Fail("xdotool could not click");
  if (!PumpUntil(app, fake, [&] { return root->page().state()._showStats; })) return Fail("the row's click did nothing");
  if (ShownMenu(*more) != nullptr) return Fail("the menu stayed open");
  std::printf("ok: a click on a menu row chooses it\n");

  // The clipboard through the X server: what another client copies while the
  // window is active reaches the host, and what the host copied can be
  // pasted by another client.
  if (QStandardPaths::findExecutable("xclip").isEmpty()) {
    // Looked for only now, so a mismatch in the window or menu checks above is still reported as 1
    // and not hidden by a skip.
    std::printf("skipped: xclip is missing\n");
    return 77;
  }
  top->activateWindow();
  if (!PumpUntil(app, fake, [&] { return top->isActiveWindow(); })) return Fail("the window never became active");
  QProcess copy;
  copy.start("xclip", {"-selection", "clipboard", "-i"});
  copy.write("copied in another program");
  // xclip reads its input to the end before it takes the selection, so the channel has to be
  // closed.
  copy.closeWriteChannel();
  if (!PumpUntil(app, fake, [&] { return copy.state() == QProcess::NotRunning; })) return Fail("xclip -i hung");
  const auto sentText = [&] {
    for (const auto& c : fake.CallsOf("deskStreamClipboard")) {
      // The text sits inside a JSON message, hence a search and not a comparison.
      if (channel::Text(c.arguments, "msgJSON").find("copied in another program") != std::string::npos) return true;
    }
    return false;
  };
  if (!PumpUntil(app, fake, sentText)) return Fail("the other program's copy never reached the host");
  fake.Script("deskStreamClipboardPoll", {bridge::testing::FakeReply::Text(R"({"text":"copied on the host"})")});
  QProcess paste;
  bool pasted = false;
  // This process has to answer xclip's request for the selection, so blocking until xclip ends
  // would stall both; events are pumped instead. A paste that brings other text is followed by a
  // new one, until the host's copy shows up or the guard ends it. `pasted` keeps the first turn
  // from reading a process not yet started.
  if (!PumpUntil(app, fake, [&] {
        if (paste.state() != QProcess::NotRunning) return false;
        if (pasted && paste.readAllStandardOutput() == "copied on the host") return true;
        paste.start("xclip", {"-selection", "clipboard", "-o"});
        pasted = true;
        return false;
      })) {
    return Fail("another program never pasted the host's copy");
  }
  std::printf("ok: the clipboard both ways through the X server\n");
  // The window goes first, while the client its page calls is still attached.
  delete top;
  bridge::Halvern::Attach(nullptr, "");
  return 0;
}
