// File: app/state/rdp_connection_files.h
//
// The .rdp connection files the remote-desktop launcher leaves in the
// "RemoteDesktop" folder of the application data directory point an RDP
// client at a forward's local end on 127.0.0.1. These functions keep them in
// step with the remembered RDP forwards: they read the loopback port a file
// points at, rewrite the files whose forward moved to another local port and
// delete the files no live forward backs.
//
// A user may keep .rdp files of their own in the folder, so the sweep only
// deletes regular files this app wrote, as named in the folder's ledger
// (kWrittenLedger; recordRdpFileWritten appends to it on every write).
// Only the folder's direct entries are looked at. GUI thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/app_prefs.h"
#include "base/result.h"

namespace velmora::state {

// The ledger of the files this app wrote, one name per line.
inline constexpr const char* kWrittenLedger = ".velmora-written";

// The key of an .rdp file's address line, matched without regard to case.
inline constexpr std::string_view kRdpAddressKey = "full address:s:";

// An RDP forward entry taken apart ("host:peerPort" or
// "host:peerPort:localPort"); hosts never hold a colon.
struct ParsedRdpForward {
  std::string host;
  int peerPort = 0;
  std::optional<int> localPort;

  std::string key() const { return host + ":" + std::to_string(peerPort); }
  friend bool operator==(const ParsedRdpForward&, const ParsedRdpForward&) = default;
};
std::optional<ParsedRdpForward> parseRdpForward(std::string_view entry);

// The application data directory + "/RemoteDesktop"; an error when the
// platform names none.
halvern::Result<std::filesystem::path> rdpFilesFolder();

// The loopback port (1..65535) the first full-address line points at, or
// none (no such line, another host, a bad port).
std::optional<int> parseRdpAddressPort(std::string_view text);

// Every full-address line rewritten to "full address:s:" + address (its
// carriage return kept); none when nothing changed.
std::optional<std::string> rewriteRdpAddressLines(std::string_view text, std::string_view address);

// Rewrites the files of folder whose address line ends in 127.0.0.1:oldPort
// to newPort; the number of files rewritten. Equal or non-positive ports,
// or a missing folder, change nothing.
int patchRdpFilesForLocalPort(const std::filesystem::path& folder, int newPort, int oldPort);

// Deletes the files of folder that this app wrote and that point at a
// loopback port no live RDP forward of prefs holds; the number deleted.
int pruneOrphanRdpFilesIn(const AppPrefs& prefs, const std::filesystem::path& folder);

// Adds name (a file of folder) to the folder's ledger, once.
halvern::Error recordRdpFileWritten(const std::filesystem::path& folder, const std::string& name);

// Replaces path's content as a whole (a crash leaves the old file or the
// new one, never a part).
halvern::Error writeTextFileAtomically(const std::filesystem::path& path, std::string_view content);

}  // namespace velmora::state
