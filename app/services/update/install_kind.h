// File: app/services/update/install_kind.h
//
// Who updates this copy of Velmora. A program that a Debian package owns is
// updated by the system's package manager: dpkg lists every file it
// installed in /var/lib/dpkg/info/<package>.list, so the running program's
// own path (as /proc/self/exe names it, links resolved) in the velmora
// package's list means the package put it there. Anything else (the
// self-contained archive install beneath <root>/releases/, a build tree) is
// updated by the app itself.
#pragma once

#include <string>

namespace velmora::update {

enum class InstallKind { selfContained, debianPackage };

// executable: an absolute path with no links in it.
InstallKind installKindOf(const std::string& executable, const std::string& dpkgInfoDir = "/var/lib/dpkg/info");

// This process's, found once.
InstallKind runningInstallKind();

}  // namespace velmora::update
