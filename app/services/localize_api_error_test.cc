// The screens' texts for the service's error codes.
#include "app/services/localize_api_error.h"

#include "app/l10n/app_localizations_classes.h"
#include "gtest/gtest.h"

namespace velmora::services {
namespace {

// Has one case for each of the twelve rows of the table, with the English wording written out, so
// a swapped or changed text shows up. Nothing compares the two lists, so a new row needs a new
// case here.
TEST(LocalizeApiError, KnownCodesGetTheirTexts) {
  const l10n::AppLocalizationsEn en;
  struct Case {
    const char* code;
    const char* message;
    std::optional<const char*> hint;
  } cases[] = {
      {"INVALID_CREDENTIALS", "email or password is incorrect", std::nullopt},
      {"WRONG_CURRENT_PASSWORD", "Current password is incorrect", std::nullopt},
      {"INVALID_EMAIL", "This email doesn't look right", "double-check the address for typos"},
      {"INVALID_PASSWORD", "Password doesn't meet the requirements", "use at least 8 characters"},
      {"EMAIL_TAKEN", "This email is already registered", "sign in instead, or use a different address"},
      {"INVALID_CODE", "The code is incorrect or expired", "request a new code and try again"},
      {"EMAIL_NOT_CONFIGURED", "Email isn't configured on this server",
       "contact the operator \u2014 codes can't be delivered"},
      {"NO_PASSWORD_SET", "This account has no password to change", "sign in with your provider instead"},
      {"RATE_LIMITED", "Too many attempts", "wait a minute and try again"},
      {"INTERNAL", "Something went wrong on our end", "try again in a few seconds"},
      {"INVALID_OAUTH_TOKEN", "Google couldn't verify this sign-in", "try signing in with Google again"},
      {"OAUTH_NOT_CONFIGURED", "Google sign-in isn't enabled on this server", "ask the operator to enable it"},
  };
  for (const Case& c : cases) {
    // The service's own hint does not replace a localised one, nor stand in
    // for a missing one: the screen adds it.
    const ApiException e(400, c.code, "service text", "service hint");
    const std::optional<LocalizedApiError> t = localizeApiError(e, en);
    // The assertion ends the test on a missing result, since the lines below dereference it.
    ASSERT_TRUE(t.has_value()) << c.code;
    EXPECT_EQ(t->message.toStdString(), c.message) << c.code;
    // An absent hint reads as "none" on both sides, so a row that gains or loses its hint fails
    // here.
    EXPECT_EQ(t->hint.value_or("none").toStdString(), c.hint.value_or("none")) << c.code;
  }
}

TEST(LocalizeApiError, OtherCodesAndLanguages) {
  // None of these has a row. "rate_limited" differs from a known code only in case, which pins the
  // exact comparison.
  for (const char* code : {"NOT_FOUND", "NO_TOKEN", "GOOGLE_OAUTH", "NETWORK_ERROR", "", "rate_limited"}) {
    EXPECT_FALSE(localizeApiError(ApiException(500, code, "m", std::nullopt), l10n::AppLocalizationsEn()).has_value())
        << code;
  }
  // The same row read through another language's object. The exception carries no hint, so the
  // hint checked below can come only from the localised texts.
  const std::optional<LocalizedApiError> zh =
      localizeApiError(ApiException(429, "RATE_LIMITED", "", std::nullopt), l10n::AppLocalizationsZh());
  ASSERT_TRUE(zh.has_value());
  EXPECT_EQ(zh->message, QString::fromUtf8("尝试次数过多"));
  EXPECT_EQ(zh->hint, QString::fromUtf8("请等待一分钟后重试"));
}

}  // namespace
}  // namespace velmora::services
