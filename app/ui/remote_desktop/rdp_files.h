// File: app/ui/remote_desktop/rdp_files.h
//
// The .rdp file kept per peer in the RemoteDesktop folder: its name, its
// default content, how an existing file is pointed at a new local address
// (the user's other settings kept) and how it is written. Every file this
// app writes is named in the folder's ledger, so the orphan sweep never
// deletes one the user put there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/bridge/halvern/records.h"
#include "base/result.h"

namespace velmora::remote_desktop {

// The display name made safe as a file name (without ".rdp"); the id, then
// "peer", when nothing is left; at most 60 characters.
std::string rdpFileName(const bridge::PeerInfo& peer);
// The 49 CR LF lines for address ("127.0.0.1:" + port).
std::string buildRdpContent(std::string_view address);
// The first full-address line replaced by address, the file's own line
// separator kept; none when the text has no such line.
std::optional<std::string> patchRdpAddress(std::string_view text, std::string_view address);

// folder / (rdpFileName + ".rdp").
std::filesystem::path rdpFilePathIn(const std::filesystem::path& folder, const bridge::PeerInfo& peer);
// The peer's file in the app's folder, or none without an application
// data directory.
std::optional<std::filesystem::path> rdpFileForPeer(const bridge::PeerInfo& peer);

enum class RdpWrite { kFresh, kPatched, kUntouched };
// Creates the folder, then patches the file at path or writes it fresh
// (when it is missing, unreadable or has no full-address line).
halvern::Result<RdpWrite> writeRdpFile(const std::filesystem::path& path, std::string_view address);

}  // namespace velmora::remote_desktop
