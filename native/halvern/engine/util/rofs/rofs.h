// File: util/rofs/rofs.h
//
// Read-only file systems: a program's built-in assets (`MapFS`) or a
// directory on disk (`DirFS`), behind one interface so web code can serve
// either. Names are slash-separated paths inside the file system: no leading
// or trailing slash and no empty, "." or ".." element ("." alone is the
// root). Files and file systems may offer more than `File` and `FS`; callers
// ask for `Seeker`, `DirReader`, `DirFS` and `FileReaderFS` at run time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace halvern::rofs {

// "file does not exist", "invalid argument", "file already closed", "file
// already exists".
const Error& ErrNotExist();
const Error& ErrInvalid();
const Error& ErrClosed();
const Error& ErrExist();

// A failed operation on one path: "<op> <path>: <err>", wrapping err. Found
// with As<PathError>.
class PathError final : public ErrorImpl {
 public:
  PathError(std::string op, std::string path, Error err)
      : Op(std::move(op)), Path(std::move(path)), Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {Err}; }

  const std::string Op;
  const std::string Path;
  const Error Err;
};

// A failed operation on two paths (a rename or link): "<op> <old> <new>:
// <err>", wrapping err.
class LinkError final : public ErrorImpl {
 public:
  LinkError(std::string op, std::string oldPath, std::string newPath, Error err)
      : Op(std::move(op)), Old(std::move(oldPath)), New(std::move(newPath)), Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {Err}; }

  const std::string Op;
  const std::string Old;
  const std::string New;
  const Error Err;
};

Error NewPathError(std::string_view op, std::string_view path, const Error& err);
Error NewLinkError(std::string_view op, std::string_view oldPath, std::string_view newPath, const Error& err);

// The cause for an errno: ErrNotExist for ENOENT and ENOTDIR, ErrExist for
// EEXIST, else the system's text.
Error FromErrno(int e);

bool ValidPath(std::string_view name);

// The last element of a slash-separated name.
std::string BaseName(std::string_view name);

class FileInfo {
 public:
  virtual ~FileInfo() = default;
  // The last element of the path.
  virtual std::string Name() const = 0;
  virtual int64_t Size() const = 0;
  // The zero Time when unknown.
  virtual Time ModTime() const = 0;
  virtual bool IsDir() const = 0;
};
using FileInfoPtr = std::shared_ptr<const FileInfo>;

class File {
 public:
  virtual ~File() = default;
  // At least one byte, or an error; netio::ErrEOF-like end is ErrEOF().
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual Result<FileInfoPtr> Stat() = 0;
  virtual Error Close() = 0;
};
using FilePtr = std::shared_ptr<File>;

// "EOF": the end of a file's bytes.
const Error& ErrEOF();

enum class Whence { kStart, kCurrent, kEnd };

class Seeker {
 public:
  virtual ~Seeker() = default;
  // The new offset from the start.
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

// A directory opened as a file.
class DirReader {
 public:
  virtual ~DirReader() = default;
  // Every entry, in name order.
  virtual Result<std::vector<FileInfoPtr>> ReadDir() = 0;
};

class FS {
 public:
  virtual ~FS() = default;
  // Fails with a PathError wrapping ErrNotExist for a missing or invalid name.
  virtual Result<FilePtr> Open(std::string_view name) = 0;
};
using FSPtr = std::shared_ptr<FS>;

class DirFS {
 public:
  virtual ~DirFS() = default;
  virtual Result<std::vector<FileInfoPtr>> ReadDir(std::string_view name) = 0;
};

class FileReaderFS {
 public:
  virtual ~FileReaderFS() = default;
  virtual Result<std::string> ReadFile(std::string_view name) = 0;
};

// Reads the rest of f.
Result<std::string> ReadAll(File& f);

// Files held in memory, by path; directories are implied by the paths.
class MapFS final : public FS, public DirFS, public FileReaderFS {
 public:
  struct File {
    std::string data;
    Time mod_time;  // zero: none recorded
  };
  explicit MapFS(std::map<std::string, File> files) : files_(std::move(files)) {}

  Result<FilePtr> Open(std::string_view name) override;
  Result<std::vector<FileInfoPtr>> ReadDir(std::string_view name) override;
  Result<std::string> ReadFile(std::string_view name) override;

 private:
  const std::map<std::string, File> files_;
};

// The files below a directory on disk.
FSPtr NewDirFS(std::string root);

}  // namespace halvern::rofs
