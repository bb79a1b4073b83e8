// File: feature/corvdrop/fileops.h
//
// The file system under one profile's file root, as the receive store uses
// it: every name is checked, partial files are cut at the resume offset,
// finished files are renamed into place without clobbering a different file,
// and only regular files are listed.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace halvern::corvdrop {

// An open file; closes itself when dropped.
class OSFile {
 public:
  OSFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OSFile();
  OSFile(const OSFile&) = delete;
  OSFile& operator=(const OSFile&) = delete;

  // 0 at the end of the file.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Writes all of data.
  Error Write(std::span<const uint8_t> data);
  Error Close();
  const std::string& path() const { return path_; }

 private:
  int fd_;
  const std::string path_;
};

struct FileStat {
  int64_t size = 0;
  mode_t mode = 0;
};

class FileOps {
 public:
  virtual ~FileOps() = default;
  // The regular files of the root, by name.
  virtual Result<std::vector<std::string>> ListFiles() = 0;
  virtual Result<std::unique_ptr<OSFile>> OpenReader(std::string_view name) = 0;
  // (file, its full path).
  virtual Result<std::pair<std::unique_ptr<OSFile>, std::string>> OpenWriter(std::string_view name, int64_t offset,
                                                                             mode_t mode) = 0;
  virtual Error Remove(std::string_view name) = 0;
  // The full path the file ended at.
  virtual Result<std::string> Rename(std::string_view oldPath, std::string_view newName) = 0;
  virtual Result<FileStat> Stat(std::string_view name) = 0;
  // Bytes free for an unprivileged writer on the root's file system.
  virtual Result<uint64_t> AvailableBytes() = 0;
};

class fsFileOps final : public FileOps {
 public:
  explicit fsFileOps(std::string rootDir) : rootDir_(std::move(rootDir)) {}
  Result<std::vector<std::string>> ListFiles() override;
  Result<std::unique_ptr<OSFile>> OpenReader(std::string_view name) override;
  Result<std::pair<std::unique_ptr<OSFile>, std::string>> OpenWriter(std::string_view name, int64_t offset,
                                                                     mode_t mode) override;
  Error Remove(std::string_view name) override;
  Result<std::string> Rename(std::string_view oldPath, std::string_view newName) override;
  Result<FileStat> Stat(std::string_view name) override;
  Result<uint64_t> AvailableBytes() override;
  const std::string& rootDir() const { return rootDir_; }

 private:
  Result<std::string> path(std::string_view name) const;
  const std::string rootDir_;
};

// Creates the root (mode 0700, with its parents) and an fsFileOps on it.
Result<std::shared_ptr<FileOps>> newFileOps(const std::string& rootDir);

// The file-name rules shared with the store, without its suffix rule.
bool validFileName(std::string_view name);

// "photo.jpg" -> "photo (1).jpg", "photo (1).jpg" -> "photo (2).jpg".
std::string nextFilename(std::string_view name);

Result<std::array<uint8_t, 32>> sha256File(const std::string& path);

}  // namespace halvern::corvdrop
