// Screenshots of the probe card over a window at both sizes, the RDP
// enable guide and the bookmark hint, in both themes, in English and
// Chinese.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QVBoxLayout>

#include "app/ui/kit/screenshot_test_util.h"
#include "app/ui/remote_desktop/probe_overlay.h"
#include "app/ui/remote_desktop/rdp_dialogs.h"
#include "app/util/fake_ui_clock.h"

namespace velmora::remote_desktop {
namespace {

using kit::Brightness;

// Dialogs are windows of their own, so the search goes over the top-level widgets. Null when no
// visible one has the name.
QDialog* OpenDialog(const char* name) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == name && w->isVisible()) return qobject_cast<QDialog*>(w);
  }
  return nullptr;
}

TEST(RemoteDesktopShotsTest, ProbeCardAndDialogs) {
  for (Brightness b : {Brightness::kLight, Brightness::kDark}) {
    for (const char* lang : {"en", "zh"}) {
      SCOPED_TRACE(lang);
      const kit::ShotSetup setup(b, lang);
      for (auto [w, h] : {std::pair{1000, 680}, {760, 620}}) {
        util::FakeUiClock clock;
        QWidget window;
        setup.Install(&window);
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(QStringLiteral("Devices"), &window), 0, Qt::AlignTop);
        window.resize(w, h);
        // The window counts as shown, so it is laid out and isVisible answers true for its
        // children, but nothing appears on the screen.
        window.setAttribute(Qt::WA_DontShowOnScreen);
        window.show();
        QWidget* card = showProbeCard(&window, clock, QStringLiteral("Opening tunnel to 100.64.0.5\u2026"), [] {});
        // Only this step moves time. It is long enough to bring up the card's second line, which
        // the shot and the last check need.
        clock.Advance(kProbeSlowHint);
        const QImage shot = kit::TakeShot(window, {"remote-desktop", "probe-card", w, h, b, lang});
        const QRect at = kit::RectIn(window, *card);
        EXPECT_LE(at.width(), kProbeCardMaxWidth);
        EXPECT_TRUE(window.rect().contains(at)) << "the card is inside the window";
        EXPECT_TRUE(card->findChild<QLabel*>("probeOverlaySlow")->isVisible());
      }
      QWidget parent;
      setup.Install(&parent);
      (void)showRdpEnableGuide(&parent, QStringLiteral("office-pc"));
      // The dialog need not be up when the call returns, so queued work runs before the lookup.
      util::RunQueued();
      QDialog* guide = OpenDialog("rdpGuideDialog");
      ASSERT_NE(guide, nullptr);
      setup.Install(guide);
      // At least 500 by 420, more when the size hint asks for it, so longer text still fits.
      const QSize g = guide->sizeHint().expandedTo(QSize(500, 420));
      kit::TakeShot(*guide, {"remote-desktop", "rdp-guide", g.width(), g.height(), b, lang});
      // Gone before the next round, where OpenDialog would otherwise find this one by the same
      // name.
      delete guide;
      (void)showRdpBookmarkHint(&parent, 13390);
      util::RunQueued();
      QDialog* hint = OpenDialog("rdpBookmarkHintDialog");
      ASSERT_NE(hint, nullptr);
      const QSize s = hint->sizeHint().expandedTo(QSize(500, 360));
      kit::TakeShot(*hint, {"remote-desktop", "bookmark-hint", s.width(), s.height(), b, lang});
      delete hint;
    }
  }
}

}  // namespace
}  // namespace velmora::remote_desktop
