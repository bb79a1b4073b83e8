// File: qvweb/compserve/codecs.h
//
// Decoding streams over stored files, and `TranscodedFile`, which makes a
// decoded stream seekable by decoding again from the start.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "util/rofs/rofs.h"

namespace halvern::compserve {

// The decoded bytes of a Zstandard file; the decoder returns to the engine's
// pool on close.
Result<rofs::FilePtr> NewZstdReader(rofs::FilePtr f);
// The decoded bytes of a gzip file.
Result<rofs::FilePtr> NewGzipReader(rofs::FilePtr f);

using Decompressor = std::function<Result<rofs::FilePtr>(rofs::FilePtr)>;

// A decoded stored file as a seekable file. Seeking from the start decodes
// again from the beginning; from the end only offset 0 is allowed (it
// decodes everything to learn the length); backwards from the current
// position is refused.
class TranscodedFile final : public rofs::File, public rofs::Seeker {
 public:
  TranscodedFile(rofs::FS& fsys, std::string path, Decompressor dec)
      : fsys_(fsys), path_(std::move(path)), dec_(std::move(dec)) {}
  ~TranscodedFile() override { (void)Close(); }

  // Starts decoding an already opened copy of the stored file.
  Error Start(rofs::FilePtr f);

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<rofs::FileInfoPtr> Stat() override;
  Error Close() override;
  Result<int64_t> Seek(int64_t offset, rofs::Whence whence) override;

 private:
  Error Restart();
  Error Discard(int64_t n);  // n < 0: to the end

  rofs::FS& fsys_;
  const std::string path_;
  const Decompressor dec_;
  rofs::FilePtr rc_;
  int64_t pos_ = 0;
};

}  // namespace halvern::compserve
