// File: host/runner/helper_socket.h
//
// `velmora --helper-socket PATH` (or the application setting
// "helperSocket"): the app talks to a privileged helper started by hand on
// that socket, in a developer's terminal or a test bed, instead of the
// system's unit. The flag wins over the setting.
#pragma once

#include <QStringList>

#include <string>
#include <string_view>

namespace velmora::runner {

inline constexpr const char* kHelperSocketFlag = "--helper-socket";
inline constexpr const char* kHelperSocketSetting = "helperSocket";

// How many command-line arguments from arg on are the flag's: 2 for
// "--helper-socket PATH", 1 for "--helper-socket=PATH", 0 for any other.
int HelperSocketArgs(std::string_view arg);

// The socket the command line ("--helper-socket PATH" or
// "--helper-socket=PATH") or the setting names; empty for the system's
// helper. Call once the application exists.
std::string HelperSocketPath(const QStringList& args);

}  // namespace velmora::runner
