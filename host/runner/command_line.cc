#include "host/runner/command_line.h"

#include <cstdio>

#include "host/runner/headless.h"
#include "host/runner/launch_at_login.h"

namespace velmora::runner {

std::string HelpText(const ProgramText& text) {
  return std::string(
             "Usage: velmora [OPTION]...\n"
             "Joins this device to your private, encrypted mesh network and opens Velmora's window:\n"
             "remote desktop, remote shells and files, messages and file drop between your devices.\n"
             "A second start raises the window of the one already running.\n"
             "\n"
             "Options:\n") +
         text.app_options + "  " + kLaunchedAtLoginFlag +
         "    start in the tray without a window (the autostart entry's way)\n"
         "  " + kNoUiFlag +
         "                the app host without windows, driven by line commands on standard input\n"
         "  --help                 show this help and exit\n"
         "  --version              show the version and exit\n"
         "\n"
         "System-TUN mode needs the privileged helper (velmora-helper) and membership of the group\n"
         "velmora: sudo usermod -aG velmora $USER, then log in again.\n";
}

std::string VersionText(const ProgramText& text) { return "velmora " + text.version + "\n"; }

std::optional<int> AnswerHelpOrVersion(const std::vector<std::string_view>& args, const ProgramText& text) {
  for (std::string_view a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(HelpText(text).c_str(), stdout);
      return 0;
    }
    if (a == "--version") {
      std::fputs(VersionText(text).c_str(), stdout);
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace velmora::runner
