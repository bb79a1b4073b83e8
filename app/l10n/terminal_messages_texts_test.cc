// Texts of messages, Corvdrop files, the terminal and remote commands.
#include <gtest/gtest.h>

#include "app/l10n/l10n_test_util.h"

namespace velmora::l10n {
namespace {

struct MessageCase {
  const char* locale;
  const char* key;
  QStringList args;
  const char* expected;
};

TEST(TerminalMessagesTextsTest, TextsWithTheirArguments) {
  const MessageCase kCases[] = {
      {"en", "chatBroadcastSent", {"3"}, "Broadcast sent to 3 devices"},
      {"en", "chatConversationsCount", {"3"}, "3 conversations"},
      {"en", "corvdropNothingPending", {}, "No messages yet — start a new conversation."},
      {"en", "chatRetentionPruned", {"12"}, "Removed 12 old messages"},
      {"en", "chatRetentionPruned", {"1234567"}, "Removed 1234567 old messages"},
      {"de", "chatRetentionPruned", {"1234567"}, "1234567 alte Nachrichten entfernt"},
      {"en", "sshTerminalLimit", {}, "Keep at most 16 terminals; end an unused session first."},
      {"en", "sshTerminalTab", {"3"}, "Terminal 3"},
      {"fr", "sshTerminalTab", {"3"}, "Terminal 3"},
      {"fr", "chatConversationsCount", {"3"}, "3 conversations"},
      {"en", "chatFileSent", {"1023 B"}, "Sent · 1023 B"},
      {"en", "chatFileSent", {"1.0 KB"}, "Sent · 1.0 KB"},
      {"en", "sendCodeCooldown", {"5"}, "Resend in 5s"},
      {"en", "chatSentReceivedLabel", {"09:05", "09:07"}, "Sent 09:05 · Received 09:07"},
      {"ja", "chatSentReceivedLabel", {"09:05", "09:07"}, "送信 09:05 · 受信 09:07"},
      {"en", "sshSessionEnded", {}, "session ended"},
      {"en", "chatEmptyMessage", {}, "(empty)"},
      {"en", "meshExecGuideDownloadHint", {"Linux"}, "Not installed on that Linux device yet?"},
      {"en", "meshExecGuideDownloadAction", {"macOS"}, "Get macOS app"},
      {"en",
       "meshExecGuideBody",
       {"nas"},
       "Nothing is listening for remote commands on nas yet. Two things need to be true there:"},
      {"en", "meshExecGuideStepEnable", {}, "Settings → Remote commands is switched on."},
  };
  for (const MessageCase& c : kCases) {
    const auto l = LocalizationsFor(c.locale);
    EXPECT_EQ(FindKey(c.key)->call(*l, c.args), QString::fromUtf8(c.expected)) << c.locale << " " << c.key;
  }
}

TEST(TerminalMessagesTextsTest, OpenFailureEndsWithTheAddressInEveryLocale) {
  const QString url = "https://velmora.example/download";
  for (const QString& locale : AllTableLocales()) {
    const QString text = LocalizationsFor(locale)->meshExecGuideOpenFailed(url);
    EXPECT_TRUE(text.endsWith(": " + url)) << locale.toStdString() << ": " << text.toStdString();
  }
}

}  // namespace
}  // namespace velmora::l10n
