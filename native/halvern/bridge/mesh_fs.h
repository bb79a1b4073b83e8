// File: halvern/bridge/mesh_fs.h
//
// Remote files: the port and user both sides use, the desk inbox, the
// unpooled connection to a device's server, and the path and mode rules the
// client answers with.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/netio/conn.h"
#include "platform/sftp/client.h"
#include "platform/ssh/client.h"
#include "platform/ssh/client_session.h"

namespace halvern::bridge {

inline constexpr int kMeshFSPort = 41643;
inline constexpr std::string_view kMeshFSUser = "velmora";

// One connection to a device's remote files server: the mesh connection,
// the SSH client on it, its "sftp" session and the SFTP client on that.
struct MeshFSLink {
  std::shared_ptr<netio::Conn> conn;
  std::unique_ptr<ssh::Client> ssh;
  std::unique_ptr<ssh::ClientSession> session;
  std::shared_ptr<sftp::Client> sftp;

  ~MeshFSLink() { Close(); }
  // The SFTP client, then the SSH connection, then the mesh connection;
  // once, from any task, also while other tasks use the link.
  void Close();

 private:
  std::once_flag closed_;
};

// $HOME/Downloads/Velmora; "locate home directory: ..." without a home.
Result<std::string> DeskFileRecvInbox();
// The folder a server shares: root as given, else the home folder, else ""
// (the process's folder).
std::string MeshFSRootDir(const std::string& root);

// Backslashes become "/", and a drive path ("C:...") gets a leading "/".
std::string NormalizeSFTPPath(std::string_view p);
// The slash-path parent of a listed path; "" for the root and for a drive
// root ("/C:" or "/C:/").
std::string SFTPParent(std::string_view path);
// "drwxr-xr-x" and the like for st_mode bits.
std::string SFTPModeString(uint32_t mode);

}  // namespace halvern::bridge
