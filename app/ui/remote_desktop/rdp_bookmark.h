// File: app/ui/remote_desktop/rdp_bookmark.h
//
// The saved connections of the system RDP client: when the user saved one
// for a forward's local address, the launcher brings that client up
// instead of handing it a one-off file. The client's store is an SQLite
// database that is only ever read, through the sqlite3 program, read-only
// and with a 3 s limit.
#pragma once

#include <QString>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/remote_desktop/system_launcher.h"
#include "app/util/pending.h"

namespace velmora::remote_desktop {

struct RdpBookmark {
  std::string address;  // "127.0.0.1:" + port
  std::string name;     // possibly empty
  friend bool operator==(const RdpBookmark&, const RdpBookmark&) = default;
};

inline constexpr std::chrono::seconds kBookmarkQueryLimit{3};
inline constexpr const char* kSqliteProgram = "/usr/bin/sqlite3";

// The store under home; none when home is empty or the file is missing.
std::optional<std::string> rdpBookmarkStore(const std::string& home);
// The query for address, its quotes doubled.
std::string rdpBookmarkQuery(std::string_view address);
// The friendly name of the first output line ("#" + name), or none.
std::optional<std::string> parseBookmarkQueryOutput(std::string_view output);

struct BookmarkLookup {
  SystemLauncher& launcher;
  std::string home;  // $HOME in the app
  QString program = QString(kSqliteProgram);
};
// Never fails: a missing store, a failed or slow query gives none.
util::Pending<std::optional<RdpBookmark>> findRdpBookmarkForPort(const BookmarkLookup& lookup, int port);

}  // namespace velmora::remote_desktop
