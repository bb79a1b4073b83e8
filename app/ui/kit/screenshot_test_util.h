// File: app/ui/kit/screenshot_test_util.h (tests only; header-only)
//
// Screenshots of widgets for the UI tests: a widget rendered at a window
// size under one theme and language, saved as
// shots/<screen>-<state>-<w>x<h>-<light|dark>-<en|zh>.png for a reviewer to
// look at, and read back in small regions for pixel asserts.
//
//   ShotSetup setup(Brightness::kDark, "zh");  // theme and texts of the shot
//   setup.Install(&page);
//   const QImage shot = TakeShot(page, {"gallery", "controls", 365, 480, Brightness::kDark, "zh"});
//   EXPECT_EQ(DominantColor(shot, button_rect), kDarkThemeRoles.primary);
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLayout>
#include <QRect>
#include <QString>
#include <QWidget>
#include <map>
#include <memory>

#include "app/l10n/app_localizations.h"
#include "app/l10n/app_localizations_delegate.h"
#include "app/l10n/localization_scope.h"
#include "app/l10n/locale_support.h"
#include "app/ui/kit/app_style.h"
#include "app/util/test_wait.h"
#if __has_include("build_paths.h")
#include "build_paths.h"
#endif

namespace velmora::kit {

struct ShotName {
  QString screen;
  QString state;
  int width;
  int height;
  Brightness brightness;
  QString language;  // "en" or "zh"
};

inline QString ShotFileName(const ShotName& n) {
  return QString("%1-%2-%3x%4-%5-%6.png")
      .arg(n.screen, n.state)
      .arg(n.width)
      .arg(n.height)
      .arg(n.brightness == Brightness::kDark ? "dark" : "light", n.language);
}

// Where shots go: $VELMORA_SHOTS_DIR, else the directory the test program
// was built with, else "shots" under the working directory.
inline QString ShotsDir() {
  if (const char* dir = getenv("VELMORA_SHOTS_DIR"); dir != nullptr && *dir != '\0') return dir;
#ifdef VELMORA_SHOTS_DIR
  return VELMORA_SHOTS_DIR;
#else
  return "shots";
#endif
}

// The application's theme and one language's texts, for the widgets a shot takes.
class ShotSetup {
 public:
  ShotSetup(Brightness brightness, const QString& language) {
    ApplyAppTheme(*qApp, brightness);
    auto texts = l10n::AppLocalizations::delegate().load(*l10n::ParseLocaleTag(language));
    EXPECT_TRUE(texts.ok()) << language.toStdString();
    if (texts.ok()) texts_ = *texts;
  }
  // Gives the widgets under `root` the texts.
  void Install(QWidget* root) const {
    if (texts_) l10n::LocalizationScope::Install(root, texts_);
  }
  const l10n::AppLocalizations& texts() const { return *texts_; }

 private:
  std::shared_ptr<const l10n::AppLocalizations> texts_;
};

// Lays `widget` out as a window of the shot's size, renders and saves it.
inline QImage TakeShot(QWidget& widget, const ShotName& name) {
  widget.setAttribute(Qt::WA_DontShowOnScreen);
  widget.resize(name.width, name.height);
  widget.show();
  QApplication::setActiveWindow(&widget);  // so that a focused field shows its focus
  if (widget.layout()) widget.layout()->activate();
  util::RunQueued();
  const QImage image = widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(image.size(), QSize(name.width, name.height)) << "the content does not fit: " << ShotFileName(name).toStdString();
  const QDir dir(ShotsDir());
  EXPECT_TRUE(dir.mkpath("."));
  const QString path = dir.filePath(ShotFileName(name));
  EXPECT_TRUE(image.save(path)) << path.toStdString();
  return image;
}

// The colour most pixels of `region` have.
inline QRgb DominantColor(const QImage& image, const QRect& region) {
  std::map<QRgb, int> counts;
  const QRect area = region.intersected(image.rect());
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y)];
  }
  QRgb best = 0;
  int most = -1;
  for (const auto& [rgb, count] : counts) {
    if (count > most) {
      best = rgb;
      most = count;
    }
  }
  return best;
}

// Where `child` lies in `root`'s picture.
inline QRect RectIn(const QWidget& root, const QWidget& child) {
  return QRect(child.mapTo(&root, QPoint(0, 0)), child.size());
}

}  // namespace velmora::kit
