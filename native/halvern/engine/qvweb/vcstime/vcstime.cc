/*
 * Wraps a file system so that files without a modification time report one fixed time. FS passes
 * the time set at build to New, which returns a ModFS around its input; ModFS hands out ModFile
 * objects and directory listings, and both fill in times through Stamp. Names, sizes and contents
 * are forwarded unchanged.
 */
#include "qvweb/vcstime/vcstime.h"

#include <vector>

#ifndef HALVERN_VCS_TIME
#define HALVERN_VCS_TIME ""
#endif

namespace halvern::vcstime {
namespace {

class ModFileInfo final : public rofs::FileInfo {
 public:
  ModFileInfo(rofs::FileInfoPtr info, Time mod) : info_(std::move(info)), mod_(mod) {}
  std::string Name() const override { return info_->Name(); }
  int64_t Size() const override { return info_->Size(); }
  Time ModTime() const override { return mod_; }
  bool IsDir() const override { return info_->IsDir(); }

 private:
  const rofs::FileInfoPtr info_;
  const Time mod_;
};

rofs::FileInfoPtr Stamp(rofs::FileInfoPtr info, Time mod) {
  // Only a missing time is filled in. An entry that already has one is returned as it is, so
  // wrapping twice keeps the inner time.
  if (mod.IsZero() || !info->ModTime().IsZero()) return info;
  return std::make_shared<ModFileInfo>(std::move(info), mod);
}

std::vector<rofs::FileInfoPtr> StampAll(std::vector<rofs::FileInfoPtr> entries, Time mod) {
  for (rofs::FileInfoPtr& e : entries) e = Stamp(std::move(e), mod);
  return entries;
}

// Seeker and DirReader are offered whatever the wrapped file supports, so a caller's successful
// cast proves nothing; the methods return ErrInvalid when the wrapped file lacks the ability.
class ModFile final : public rofs::File, public rofs::Seeker, public rofs::DirReader {
 public:
  ModFile(rofs::FilePtr f, std::string name, Time mod) : f_(std::move(f)), name_(std::move(name)), mod_(mod) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return f_->Read(buf); }
  Error Close() override { return f_->Close(); }
  Result<rofs::FileInfoPtr> Stat() override {
    HV_ASSIGN_OR_RETURN(rofs::FileInfoPtr info, f_->Stat());
    return Stamp(std::move(info), mod_);
  }
  Result<int64_t> Seek(int64_t offset, rofs::Whence whence) override {
    auto* s = dynamic_cast<rofs::Seeker*>(f_.get());
    if (s == nullptr) return rofs::NewPathError("seek", name_, rofs::ErrInvalid());
    return s->Seek(offset, whence);
  }
  Result<std::vector<rofs::FileInfoPtr>> ReadDir() override {
    auto* d = dynamic_cast<rofs::DirReader*>(f_.get());
    if (d == nullptr) return rofs::NewPathError("readdir", name_, rofs::ErrInvalid());
    HV_ASSIGN_OR_RETURN(std::vector<rofs::FileInfoPtr> entries, d->ReadDir());
    return StampAll(std::move(entries), mod_);
  }

 private:
  const rofs::FilePtr f_;
  const std::string name_;
  const Time mod_;
};

class ModFS final : public rofs::FS, public rofs::DirFS, public rofs::FileReaderFS {
 public:
  ModFS(rofs::FSPtr fsys, Time mod) : fsys_(std::move(fsys)), mod_(mod) {}
  Result<rofs::FilePtr> Open(std::string_view name) override {
    HV_ASSIGN_OR_RETURN(rofs::FilePtr f, fsys_->Open(name));
    return rofs::FilePtr(std::make_shared<ModFile>(std::move(f), std::string(name), mod_));
  }
  Result<std::vector<rofs::FileInfoPtr>> ReadDir(std::string_view name) override {
    if (auto* d = dynamic_cast<rofs::DirFS*>(fsys_.get())) {
      HV_ASSIGN_OR_RETURN(std::vector<rofs::FileInfoPtr> entries, d->ReadDir(name));
      return StampAll(std::move(entries), mod_);
    }
    // Goes through this class's own Open, so the file is a ModFile: the cast below holds, and the
    // entries come back already stamped.
    HV_ASSIGN_OR_RETURN(rofs::FilePtr f, Open(name));
    Result<std::vector<rofs::FileInfoPtr>> entries = dynamic_cast<ModFile&>(*f).ReadDir();
    (void)f->Close();
    return entries;
  }
  Result<std::string> ReadFile(std::string_view name) override {
    // Contents carry no times, so reading bypasses the ModFile wrapper in both branches.
    if (auto* r = dynamic_cast<rofs::FileReaderFS*>(fsys_.get())) return r->ReadFile(name);
    HV_ASSIGN_OR_RETURN(rofs::FilePtr f, fsys_->Open(name));
    Result<std::string> data = rofs::ReadAll(*f);
    (void)f->Close();
    return data;
  }

 private:
  const rofs::FSPtr fsys_;
  const Time mod_;
};

}  // namespace

// Empty and malformed text both give the zero Time, which New takes as a reason not to wrap.
Time ParseCommitTime(std::string_view text) {
  if (text.empty()) return Time();
  Result<Time> t = Time::ParseRFC3339(text);
  return t.ok() ? *t : Time();
}

Time ModTime() {
  static const Time t = ParseCommitTime(HALVERN_VCS_TIME);
  return t;
}

rofs::FSPtr New(rofs::FSPtr fsys, Time mod) {
  // With nothing to wrap or no time to stamp, the caller gets its own pointer back, null included.
  if (fsys == nullptr || mod.IsZero()) return fsys;
  return std::make_shared<ModFS>(std::move(fsys), mod);
}

rofs::FSPtr FS(rofs::FSPtr fsys) { return New(std::move(fsys), ModTime()); }

}  // namespace halvern::vcstime
