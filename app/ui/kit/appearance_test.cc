// File: app/ui/kit/appearance_test.cc
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <thread>

#include "app/state/theme_controller.h"
#include "app/ui/kit/app_appearance.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/icons.h"
#include "app/ui/kit/text_theme.h"
#include "app/util/pref_store.h"
#include "app/util/test_wait.h"

namespace velmora::kit {
namespace {

using state::ThemeMode;

// Follows the look from its inputs to the screen: a theme mode and the desktop's preference give a
// brightness, AppAppearance applies it to the application, and the remaining tests check the text
// styles, the style sheet and the icon font that the look is made of. AppAppearance works on the
// process's one QApplication, so that object must exist before the tests run. Waiting is done by
// pumping events by hand, since no event loop is running.
TEST(DesktopColorSchemeTest, ModeAndDesktopGiveTheBrightness) {
  EXPECT_EQ(BrightnessFromColorScheme(0), std::nullopt);
  EXPECT_EQ(BrightnessFromColorScheme(1), Brightness::kDark);
  EXPECT_EQ(BrightnessFromColorScheme(2), Brightness::kLight);
  EXPECT_EQ(BrightnessFromColorScheme(7), std::nullopt);
  const struct {
    ThemeMode mode;
    std::optional<Brightness> desktop;
    Brightness shown;
  } rows[] = {
      {ThemeMode::kSystem, std::nullopt, Brightness::kLight},
      {ThemeMode::kSystem, Brightness::kDark, Brightness::kDark},
      {ThemeMode::kSystem, Brightness::kLight, Brightness::kLight},
      {ThemeMode::kLight, Brightness::kDark, Brightness::kLight},
      {ThemeMode::kDark, std::nullopt, Brightness::kDark},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ResolveBrightness(row.mode, row.desktop), row.shown) << static_cast<int>(row.mode);
  }
}

TEST(AppAppearanceTest, AChangeOfModeCrossFadesToTheNewLook) {
  auto store = std::make_shared<util::MemoryPrefStore>();
  auto controller = state::ThemeController::load(store);
  // No connection of this name has been opened, so the object is disconnected and the desktop
  // setting of the machine running the test cannot change the result.
  DesktopColorScheme desktop(QDBusConnection("velmora-no-such-bus"));
  AppAppearance appearance(*qApp, *controller, desktop);
  EXPECT_EQ(appearance.brightness(), Brightness::kLight);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window).rgba(), kLightThemeRoles.surface);

  QWidget window;
  // The window counts as visible, as far as Qt is concerned, without appearing on the screen.
  window.setAttribute(Qt::WA_DontShowOnScreen);
  window.resize(365, 480);
  window.show();
  controller->setMode(ThemeMode::kDark);
  EXPECT_EQ(appearance.brightness(), Brightness::kDark);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window).rgba(), kDarkThemeRoles.surface);
  // The fade is a QLabel laid over the whole window as its child and found by object name. Palette
  // and brightness are already dark by now: the change takes effect at once, and only the overlay
  // goes away gradually.
  auto* fade = window.findChild<QLabel*>(kCrossFadeName);
  ASSERT_NE(fade, nullptr);
  EXPECT_EQ(fade->geometry(), window.rect());
  // The old look fades over 200 ms; 3 s only guards against a hang.
  const auto start = std::chrono::steady_clock::now();
  while (window.findChild<QLabel*>(kCrossFadeName) != nullptr &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Without a running event loop, processEvents leaves objects passed to deleteLater alive.
    // Sending their deletion explicitly lets a finished fade disappear, where the loop might
    // otherwise run into its 3 s limit.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  EXPECT_EQ(window.findChild<QLabel*>(kCrossFadeName), nullptr);
  std::printf("cross-fade gone after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));

  // The same brightness again (dark, then system without a desktop
  // preference is light: a change; light again: none).
  controller->setMode(ThemeMode::kSystem);
  EXPECT_EQ(appearance.brightness(), Brightness::kLight);
  util::RunQueued();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  controller->setMode(ThemeMode::kLight);
  EXPECT_EQ(appearance.brightness(), Brightness::kLight);
}

TEST(TextThemeTest, EveryStyleStatesItsWeight) {
  QFont unweighted("DejaVu Sans");
  // The resolve mask records which attributes were set explicitly. A fresh font has the normal
  // weight only by default, and an attribute that is not in the mask can be replaced when Qt
  // resolves the font against another one.
  EXPECT_FALSE(unweighted.resolveMask() & QFont::WeightResolved);
  EXPECT_EQ(ExplicitWeightStyle(std::nullopt), std::nullopt);
  const QFont normal = *ExplicitWeightStyle(unweighted);
  EXPECT_TRUE(normal.resolveMask() & QFont::WeightResolved);
  EXPECT_EQ(normal.weight(), QFont::Normal);
  // A weight that was already set must pass through unchanged and not be reset to normal.
  QFont bold = unweighted;
  bold.setWeight(QFont::Bold);
  EXPECT_EQ(ExplicitWeightStyle(bold)->weight(), QFont::Bold);

  // Only bodySmall is filled in, so bodyLarge has to come out still empty: the pass adds weights
  // to existing styles but does not invent missing ones.
  TextTheme partial;
  partial.bodySmall = unweighted;
  const TextTheme passed = ExplicitWeightTextTheme(partial);
  EXPECT_EQ(passed.bodyLarge, std::nullopt);
  EXPECT_TRUE(passed.bodySmall->resolveMask() & QFont::WeightResolved);

  const TextTheme theme = AppTextTheme(unweighted);
  for (const std::optional<QFont>* style :
       {&theme.displayLarge, &theme.displayMedium, &theme.displaySmall, &theme.headlineLarge, &theme.headlineMedium,
        &theme.headlineSmall, &theme.titleLarge, &theme.titleMedium, &theme.titleSmall, &theme.bodyLarge,
        &theme.bodyMedium, &theme.bodySmall, &theme.labelLarge, &theme.labelMedium, &theme.labelSmall}) {
    // ASSERT stops the test here, because the next line dereferences the optional and an empty one
    // would be undefined behaviour.
    ASSERT_TRUE(style->has_value());
    EXPECT_TRUE((*style)->resolveMask() & QFont::WeightResolved);
  }
  EXPECT_EQ(theme.titleLarge->weight(), QFont::Bold);
  EXPECT_NEAR(theme.titleLarge->letterSpacing(), -0.2, 1.0 / 64);  // kept in 1/64 px
  EXPECT_EQ(theme.titleMedium->weight(), QFont::DemiBold);
  EXPECT_EQ(theme.labelLarge->weight(), QFont::DemiBold);
}

TEST(AppStyleTest, StyleSheetNamesOnlyColours) {
  for (Brightness b : {Brightness::kLight, Brightness::kDark}) {
    const QString sheet = AppStyleSheet(b);
    EXPECT_FALSE(sheet.contains('@')) << "a role left unreplaced";
    const ThemeRoles& r = themeRoles(b);
    // Spot-checks the substitution with one role: the primary colour must appear in decimal
    // channels with an alpha of 255.
    EXPECT_TRUE(sheet.contains(QString("rgba(%1, %2, %3, 255)").arg(qRed(r.primary)).arg(qGreen(r.primary)).arg(
        qBlue(r.primary))));
  }
}

TEST(IconsTest, TheIconFontDrawsItsGlyphs) {
  ASSERT_TRUE(IconFontLoaded()) << "install fonts-material-design-icons-iconfont (scripts/setup)";
  const QImage copy = IconPixmap(Icon::kContentCopy, QColor(0xFF000000), 24).toImage();
  int inked = 0;
  for (int y = 0; y < copy.height(); ++y) {
    // Counts the pixels that are more than half opaque, leaving out faint antialiased edges. The
    // count must lie between 24 and 432, three quarters of a 24 by 24 square: an empty glyph falls
    // below that range, and a solid box goes above it.
    for (int x = 0; x < copy.width(); ++x) inked += qAlpha(copy.pixel(x, y)) > 0x80;
  }
  EXPECT_GT(inked, 24) << "the glyph drew nothing";
  EXPECT_LT(inked, 24 * 24 * 3 / 4) << "a filled box is not the icon";
}

}  // namespace
}  // namespace velmora::kit
