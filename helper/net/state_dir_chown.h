// File: helper/net/state_dir_chown.h
//
// `ChownStateDir`: gives the asking user's own velmora data directory
// (<home>/.local/share/velmora, or anything below it, none of those names
// a link) and everything in it
// back to that user and the user's primary group. The walk never follows a
// symbolic link (opened with O_NOFOLLOW from the root down, changed with
// AT_SYMLINK_NOFOLLOW), so a link or a directory swapped for one mid-walk
// cannot lead it elsewhere, and a file with other hard links is left alone,
// since its other names may lie outside the directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "helper/net/dns_backend.h"
#include "host/shared/helper_protocol.h"

namespace velmora::helper::net {

struct Account {
  std::string home;
  gid_t gid = 0;
};
using AccountLookup = std::function<std::optional<Account>(uid_t)>;
// The password database's entry.
std::optional<Account> SystemAccount(uid_t uid);

// The absolute path made canonical: its links resolved when it exists,
// otherwise "." and ".." and repeated or trailing "/" removed.
std::string Resolved(const std::string& path);
// Whether resolved is area itself or below it, by whole components.
bool InsideArea(const std::string& resolved, const std::string& area);

std::optional<HelperError> ChownStateDir(const std::string& state_dir, int64_t uid, const AccountLookup& accounts,
                                         const LogFn& log);

}  // namespace velmora::helper::net
