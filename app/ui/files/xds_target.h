// File: app/ui/files/xds_target.h
//
// Where an X Direct Save drop puts the dragged file: the target writes a
// "file://" URI into the source's XdndDirectSave0 property; only a local
// one (host empty, "localhost" or this machine's name) naming a file in a
// folder that exists is taken. `PartFileSink` writes "<name>.part" in that
// folder, created afresh (never over an existing file or link), renames it
// to the name once the export closes it, and removes it on an error, so
// the folder never holds a half-written file under the real name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/ui/files/remote_file_drag_export.h"
#include "base/result.h"

namespace velmora::files {

struct XdsTarget {
  std::string folder;  // absolute, no trailing "/" (except the root)
  std::string name;    // one path segment: no "/", not "." or ".."
};

// None for anything but a local file URI with an absolute path, a name,
// and no NUL byte or malformed percent escape.
std::optional<XdsTarget> ParseXdsUri(std::string_view uri, std::string_view thisHost);

class PartFileSink final : public ByteSink {
 public:
  // Opens "<name>.part" in target.folder with O_CREAT|O_EXCL (the umask
  // gives the mode); fails when the folder is missing or the name is taken.
  static halvern::Result<std::unique_ptr<PartFileSink>> Open(const XdsTarget& target);
  ~PartFileSink() override;

  halvern::Error add(const char* data, size_t size) override;
  halvern::Error addError(const std::string& error) override;
  halvern::Error close() override;

 private:
  PartFileSink(int dir, int file, std::string name) : dir_(dir), file_(file), name_(std::move(name)) {}
  void Discard();

  int dir_;
  int file_;
  std::string name_;
  bool failed_ = false;
};

}  // namespace velmora::files
