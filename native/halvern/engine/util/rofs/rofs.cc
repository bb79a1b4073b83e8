/*
 * Supplies the name checks and errors that both kinds of file system share, and implements the one
 * in memory. MapFS looks names up in a map keyed by full path, after ValidPath has accepted them.
 * Open turns an exact key into a MemFile; for other names it asks ReadDir for the children and
 * hands that listing to a MemDir. Directories are not stored: apart from the root, one exists only
 * if some key lies below it.
 */
#include "util/rofs/rofs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/sprintf.h"

namespace halvern::rofs {

std::string BaseName(std::string_view name) {
  const size_t slash = name.rfind('/');
  // "css/a.css" gives "a.css"; a name without a slash, "." included, comes back whole.
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

const Error& ErrNotExist() {
  // Made once, on first use, and never deleted, so the reference stays valid even while other
  // statics are destroyed at exit. The other Err functions here work the same way.
  static const Error& e = *new Error(Error::New("file does not exist"));
  return e;
}

const Error& ErrInvalid() {
  static const Error& e = *new Error(Error::New("invalid argument"));
  return e;
}

const Error& ErrClosed() {
  static const Error& e = *new Error(Error::New("file already closed"));
  return e;
}

const Error& ErrEOF() {
  static const Error& e = *new Error(Error::New("EOF"));
  return e;
}

const Error& ErrExist() {
  static const Error& e = *new Error(Error::New("file already exists"));
  return e;
}

std::string PathError::Message() const { return Op + " " + Path + ": " + Err.Message(); }

std::string LinkError::Message() const { return Op + " " + Old + " " + New + ": " + Err.Message(); }

Error NewPathError(std::string_view op, std::string_view path, const Error& err) {
  return MakeError<PathError>(std::string(op), std::string(path), err);
}

Error NewLinkError(std::string_view op, std::string_view oldPath, std::string_view newPath, const Error& err) {
  return MakeError<LinkError>(std::string(op), std::string(oldPath), std::string(newPath), err);
}

Error FromErrno(int e) {
  // ENOTDIR arises when a file stands where the path needs a directory, as in "a.txt/b"; to the
  // caller that name is simply missing.
  if (e == ENOENT || e == ENOTDIR) return ErrNotExist();
  if (e == EEXIST) return ErrExist();
  return Error::New(std::strerror(e));
}

// Takes one element off the front per round. "a/" leaves an empty rest after "a", and "/a" starts
// with an empty element, so both are refused.
bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  for (;;) {
    const size_t slash = name.find('/');
    const std::string_view elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

Result<std::string> ReadAll(File& f) {
  std::string out;
  uint8_t buf[32 * 1024];
  for (;;) {
    Result<size_t> n = f.Read(buf);
    if (!n.ok()) {
      // The end of the file is the successful way out. Any other error discards the bytes gathered
      // so far.
      if (Is(n.error(), ErrEOF())) return out;
      return n.error();
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// ---- in memory ----

namespace {

class MemInfo final : public FileInfo {
 public:
  MemInfo(std::string name, int64_t size, Time mod, bool dir)
      : name_(std::move(name)), size_(size), mod_(mod), dir_(dir) {}
  std::string Name() const override { return name_; }
  int64_t Size() const override { return size_; }
  Time ModTime() const override { return mod_; }
  bool IsDir() const override { return dir_; }

 private:
  std::string name_;
  int64_t size_;
  Time mod_;
  bool dir_;
};

class MemFile final : public File, public Seeker {
 public:
  MemFile(const MapFS::File* f, std::string name) : f_(f), name_(std::move(name)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_) return NewPathError("read", name_, ErrClosed());
    // Seek may have moved pos_ past the end, hence >= rather than ==; it also keeps the
    // subtraction below from wrapping. With 10 bytes, pos_ 8 and room for 4, this read gives 2 and
    // the next one ErrEOF.
    if (pos_ >= f_->data.size()) return ErrEOF();
    const size_t n = std::min(buf.size(), f_->data.size() - pos_);
    std::memcpy(buf.data(), f_->data.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Result<FileInfoPtr> Stat() override {
    return FileInfoPtr(std::make_shared<MemInfo>(BaseName(name_), f_->data.size(), f_->mod_time, false));
  }
  Error Close() override {
    if (closed_) return NewPathError("close", name_, ErrClosed());
    closed_ = true;
    return Error();
  }
  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    int64_t base = 0;
    if (whence == Whence::kCurrent) base = static_cast<int64_t>(pos_);
    if (whence == Whence::kEnd) base = static_cast<int64_t>(f_->data.size());
    // Only a position before the start is refused; one past the end is kept. With 10 bytes, kEnd
    // and -3 give 7.
    if (base + offset < 0) return NewPathError("seek", name_, ErrInvalid());
    pos_ = static_cast<size_t>(base + offset);
    return static_cast<int64_t>(pos_);
  }

 private:
  const MapFS::File* f_;
  const std::string name_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// A listing fixed when the directory was opened. Read fails with ErrInvalid rather than ErrEOF, so
// ReadAll on a directory is an error and not an empty string.
class MemDir final : public File, public DirReader {
 public:
  MemDir(std::string name, std::vector<FileInfoPtr> entries)
      : name_(std::move(name)), entries_(std::move(entries)) {}
  Result<size_t> Read(std::span<uint8_t>) override { return NewPathError("read", name_, ErrInvalid()); }
  Result<FileInfoPtr> Stat() override {
    return FileInfoPtr(std::make_shared<MemInfo>(name_ == "." ? "." : BaseName(name_), 0, Time(), true));
  }
  Error Close() override { return Error(); }
  Result<std::vector<FileInfoPtr>> ReadDir() override { return entries_; }

 private:
  std::string name_;
  std::vector<FileInfoPtr> entries_;
};

}  // namespace

Result<FilePtr> MapFS::Open(std::string_view name) {
  if (!ValidPath(name)) return NewPathError("open", name, ErrNotExist());
  // An exact key is tried first, so a name that is both a key and the parent of other keys opens
  // as a file.
  if (auto it = files_.find(std::string(name)); it != files_.end()) {
    return FilePtr(std::make_shared<MemFile>(&it->second, std::string(name)));
  }
  HV_ASSIGN_OR_RETURN(std::vector<FileInfoPtr> entries, ReadDir(name));
  return FilePtr(std::make_shared<MemDir>(std::string(name), std::move(entries)));
}

Result<std::vector<FileInfoPtr>> MapFS::ReadDir(std::string_view name) {
  if (!ValidPath(name)) return NewPathError("open", name, ErrNotExist());
  // The trailing slash keeps "a" from matching "ab/c". The root's empty prefix matches every key.
  const std::string prefix = name == "." ? "" : std::string(name) + "/";
  // The map merges duplicate directory names and yields the name order that callers are promised.
  std::map<std::string, FileInfoPtr> children;
  for (const auto& [path, f] : files_) {
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = path.substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      children[rest] = std::make_shared<MemInfo>(rest, f.data.size(), f.mod_time, false);
    } else {
      const std::string dir = rest.substr(0, slash);
      // try_emplace keeps an entry already there: "img/x" and "img/y" give one "img". A file with
      // the key "img" sorts before both and stays a file, in line with Open.
      children.try_emplace(dir, std::make_shared<MemInfo>(dir, 0, Time(), true));
    }
  }
  // The root exists even with no files and then lists as empty. The operation is named "open" so
  // that Open can return this error unchanged.
  if (children.empty() && name != ".") return NewPathError("open", name, ErrNotExist());
  std::vector<FileInfoPtr> out;
  for (auto& [n, info] : children) out.push_back(std::move(info));
  return out;
}

// Looks up full keys only, so the name of a directory gives ErrNotExist.
Result<std::string> MapFS::ReadFile(std::string_view name) {
  if (!ValidPath(name)) return NewPathError("open", name, ErrNotExist());
  auto it = files_.find(std::string(name));
  if (it == files_.end()) return NewPathError("open", name, ErrNotExist());
  return it->second.data;
}

}  // namespace halvern::rofs
