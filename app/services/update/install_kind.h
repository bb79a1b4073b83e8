// File: app/services/update/install_kind.h
//
// Who updates this copy of Velmora. A program that the Debian package owns
// is updated by the system's package manager: the running program's own path
// (as /proc/self/exe names it, links resolved) among the files dpkg lists
// for the package velmora (`dpkg-query -L velmora`) means the package put it
// there. Anything else (the self-contained archive install beneath
// <root>/releases/, a build tree, a system without dpkg) is updated by the
// app itself.
#pragma once

#include <string>

namespace velmora::update {

enum class InstallKind { selfContained, debianPackage };

// executable: an absolute path with no links in it; packageFiles: what
// `dpkg-query -L` printed, one path a line.
InstallKind installKindOf(const std::string& executable, const std::string& packageFiles);

// This process's, found once (dpkg-query runs at most once).
InstallKind runningInstallKind();

}  // namespace velmora::update
