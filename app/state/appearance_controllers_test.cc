#include <gtest/gtest.h>

#include "app/state/locale_controller.h"
#include "app/state/theme_controller.h"
#include "app/util/test_wait.h"

namespace velmora::state {
namespace {

using util::MemoryPrefStore;
using util::PrefValue;
using util::WaitFor;

std::shared_ptr<MemoryPrefStore> StoreWith(const char* key, std::optional<PrefValue> raw) {
  std::map<std::string, PrefValue, std::less<>> values;
  if (raw) values.emplace(key, *raw);
  return std::make_shared<MemoryPrefStore>(std::move(values));
}

TEST(ThemeControllerTest, LoadsStoredModes) {
  const struct {
    std::optional<PrefValue> raw;
    ThemeMode mode;
  } rows[] = {
      {std::string("light"), ThemeMode::kLight}, {std::string("dark"), ThemeMode::kDark},
      {std::string("system"), ThemeMode::kSystem}, {std::string("Dark"), ThemeMode::kSystem},
      {std::string(""), ThemeMode::kSystem},     {true, ThemeMode::kSystem},
      {std::nullopt, ThemeMode::kSystem},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ThemeController::load(StoreWith("velmora.themeMode", row.raw))->mode(), row.mode);
  }
}

TEST(ThemeControllerTest, SetModeNotifiesThenWrites) {
  auto store = StoreWith("velmora.themeMode", std::string("dark"));
  auto theme = ThemeController::load(store);
  int notified = 0;
  theme->AddListener([&] { ++notified; });
  EXPECT_TRUE(WaitFor(theme->setMode(ThemeMode::kDark))->ok());
  EXPECT_EQ(store->writes(), 0);
  store->set_fail_writes(true);
  EXPECT_FALSE(WaitFor(theme->setMode(ThemeMode::kSystem))->ok());
  EXPECT_EQ(theme->mode(), ThemeMode::kSystem);  // already changed and told
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(store->GetString("velmora.themeMode"), "system");
}

TEST(LocaleControllerTest, LoadsOnlySupportedTags) {
  const struct {
    std::optional<PrefValue> raw;
    std::optional<QString> tag;
  } rows[] = {
      {std::string("zh-Hant"), QString("zh-Hant")}, {std::string("pt-BR"), QString("pt-BR")},
      {std::string("en"), QString("en")},           {std::string("pt"), std::nullopt},
      {std::string("zh-TW"), std::nullopt},         {std::string("EN"), std::nullopt},
      {std::string("zh-hant"), std::nullopt},       {std::string("it"), std::nullopt},
      {int64_t{1}, std::nullopt},                   {std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    const auto controller = LocaleController::load(StoreWith("velmora.localeTag", row.raw));
    EXPECT_EQ(controller->tag(), row.tag);
    EXPECT_EQ(controller->locale().has_value(), row.tag.has_value());
  }
  const auto hant = LocaleController::load(StoreWith("velmora.localeTag", std::string("zh-Hant")))->locale();
  ASSERT_TRUE(hant.has_value());
  EXPECT_EQ(hant->language, "zh");
  EXPECT_EQ(hant->script, QString("Hant"));
}

TEST(LocaleControllerTest, SetLocaleStoresTheCanonicalTag) {
  const struct {
    const char* tag;
    std::optional<std::string> stored;
  } rows[] = {
      {"zh-TW", "zh-Hant"}, {"zh-Hant-HK", "zh-Hant"}, {"zh-CN", "zh"}, {"pt-PT", "pt-BR"},
      {"pt", "pt-BR"},      {"ja-JP", "ja"},           {"it", std::nullopt},
  };
  for (const auto& row : rows) {
    auto store = StoreWith("velmora.localeTag", std::nullopt);
    auto controller = LocaleController::load(store);
    int notified = 0;
    controller->AddListener([&] { ++notified; });
    EXPECT_TRUE(WaitFor(controller->setLocale(l10n::ParseLocaleTag(row.tag)))->ok());
    EXPECT_EQ(store->GetString("velmora.localeTag"), row.stored) << row.tag;
    EXPECT_EQ(notified, row.stored ? 1 : 0) << row.tag;
    EXPECT_EQ(store->writes(), row.stored ? 1 : 0) << row.tag;
  }
}

TEST(LocaleControllerTest, NoneRemovesTheKeyAndAFailedWriteChangesNothing) {
  auto store = StoreWith("velmora.localeTag", std::string("de"));
  auto controller = LocaleController::load(store);
  int notified = 0;
  controller->AddListener([&] { ++notified; });
  EXPECT_TRUE(WaitFor(controller->setLocale(std::nullopt))->ok());
  EXPECT_FALSE(store->Contains("velmora.localeTag"));
  EXPECT_EQ(controller->tag(), std::nullopt);
  store->set_fail_writes(true);
  EXPECT_FALSE(WaitFor(controller->setLocale(l10n::ParseLocaleTag("fr")))->ok());
  EXPECT_EQ(controller->tag(), std::nullopt);
  EXPECT_EQ(notified, 1);
}

}  // namespace
}  // namespace velmora::state
