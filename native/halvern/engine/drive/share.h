// File: drive/share.h
//
// Share: one folder shared through the drive feature, and ShareView, its
// read-only view. Preferences keep shares as a list of references, which
// views::SliceView<std::shared_ptr<Share>, ShareView> shows one by one.
// JSON keys: "name", "path", "who", "bookmarkData".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "types/views/views.h"
#include "types/wire/codec.h"

namespace halvern::drive {

class ShareView;

struct Share {
  std::string Name;  // the normalised share name
  std::string Path;  // the directory
  std::string As;    // the local user the share is served as
  std::vector<uint8_t> BookmarkData;

  // A deep copy; absent in, absent out.
  static std::shared_ptr<Share> Clone(const Share* s);

  friend bool operator==(const Share&, const Share&) = default;
};
HV_WIRE_DECLARE(Share);

// A view of the same record; nothing is copied.
ShareView View(std::shared_ptr<const Share> s);

class ShareView {
 public:
  ShareView() = default;
  explicit ShareView(std::shared_ptr<const Share> s) : ж_(std::move(s)) {}

  bool Valid() const { return ж_ != nullptr; }
  // Accessors need a valid view.
  const std::string& Name() const { return ж_->Name; }
  const std::string& Path() const { return ж_->Path; }
  const std::string& As() const { return ж_->As; }
  views::ByteSlice<std::vector<uint8_t>> BookmarkData() const { return views::ByteSliceOf(ж_, &ж_->BookmarkData); }
  // A deep copy of the record; absent for an invalid view.
  std::shared_ptr<Share> AsStruct() const { return Share::Clone(ж_.get()); }

 private:
  std::shared_ptr<const Share> ж_;
};

}  // namespace halvern::drive
