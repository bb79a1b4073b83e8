// File: host/runner/command_line.h
//
// `velmora --help` and `velmora --version`, answered before anything starts:
// no display, no engine, no single-instance hand-off, so a package build can
// make the manual page from them and a terminal user gets an answer even
// while the app runs. The runner lists its own flags; the app adds its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::runner {

struct ProgramText {
  std::string version;      // the app's version, e.g. "1.0.2"
  std::string app_options;  // the app's flags as help lines ("  --name VALUE  what it does\n")
};

// The help and version texts.
std::string HelpText(const ProgramText& text);
std::string VersionText(const ProgramText& text);

// The exit status (0) when args (without the program name) ask for the help
// or the version, after printing it on standard output; none otherwise.
std::optional<int> AnswerHelpOrVersion(const std::vector<std::string_view>& args, const ProgramText& text);

}  // namespace velmora::runner
