// File: app/ui/remote_desktop/rdp_bookmark.h
//
// The saved connections of Remmina, this desktop's RDP client: when the
// user saved one for a forward's local address, the launcher opens that
// profile instead of handing Remmina a one-off file, so its stored password
// is used. Profiles are the key files "*.remmina" in Remmina's data folder;
// they are only read.
#pragma once

#include <QString>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/remote_desktop/system_launcher.h"

namespace velmora::remote_desktop {

struct RdpBookmark {
  std::string address;  // "127.0.0.1:" + port
  std::string name;     // possibly empty
  std::filesystem::path profile;
  friend bool operator==(const RdpBookmark&, const RdpBookmark&) = default;
};

inline constexpr const char* kRemminaProgram = "remmina";

// Remmina's profile folder under home; empty for an empty home.
std::filesystem::path remminaProfileDir(const std::string& home);
// An RDP profile's "server" and "name" values; none for another protocol
// or a profile without a server.
std::optional<RdpBookmark> parseRemminaProfile(std::string_view text);
// The first saved RDP connection (by file name) to 127.0.0.1:port; none
// when there is no profile folder or no profile for it.
std::optional<RdpBookmark> findRdpBookmarkForPort(const std::string& home, int port);
// Starts `remmina -c PROFILE`; false when the program cannot start.
bool openRdpBookmark(SystemLauncher& launcher, const RdpBookmark& bookmark,
                     const QString& program = QString(kRemminaProgram));

// Opens an .rdp file in Remmina's connection editor, where it is saved as a
// profile; false when Remmina is not on PATH or does not start.
bool importRdpFileWithRemmina(SystemLauncher& launcher, const std::filesystem::path& file,
                              const QString& program = QString(kRemminaProgram));

}  // namespace velmora::remote_desktop
