// velmora --help and --version: what they print and which arguments ask.
#include "host/runner/command_line.h"

#include "gtest/gtest.h"

namespace velmora::runner {
namespace {

TEST(CommandLine, HelpAndVersion) {
  const ProgramText text{"1.0.2", "  --control-url URL      the coordination server\n"};
  EXPECT_EQ(VersionText(text), "velmora 1.0.2\n");
  const std::string help = HelpText(text);
  EXPECT_EQ(help.rfind("Usage: velmora [OPTION]...\n", 0), 0u) << help;
  for (const char* flag : {"--control-url URL", "--launched-at-login", "--no-ui", "--help", "--version",
                           "sudo usermod -aG velmora $USER"}) {
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
  }

  testing::internal::CaptureStdout();
  EXPECT_EQ(AnswerHelpOrVersion({"--control-url", "http://x", "--version"}, text), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "velmora 1.0.2\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(AnswerHelpOrVersion({"-h"}, text), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), help);
  EXPECT_EQ(AnswerHelpOrVersion({}, text), std::nullopt);
  EXPECT_EQ(AnswerHelpOrVersion({"--launched-at-login", "--helpful"}, text), std::nullopt);
}

}  // namespace
}  // namespace velmora::runner
