// File: qvweb/compserve/codecs.h
//
// Decoding streams over stored files, `TranscodedFile`, which makes a
// decoded stream seekable by decoding again from the start, and the
// encoding stream for on-the-fly Zstandard.
#pragma once

#include <functional>
#include <memory>
#include <span>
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

// Where an encoding stream's output goes.
using Sink = std::function<Error(std::span<const uint8_t>)>;

// Encodes what is written to it into a sink. A sink error is returned by
// the call that met it.
class EncodingWriter {
 public:
  virtual ~EncodingWriter() = default;
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
  // Sends everything written so far to the sink in decodable form.
  virtual Error Flush() = 0;
  // Ends the encoded stream; later calls do nothing and succeed. Writing
  // after Close fails.
  virtual Error Close() = 0;
};

using Compressor = std::function<Result<std::unique_ptr<EncodingWriter>>(Sink)>;

// A Zstandard frame written through an encoder of the engine's pool (level 1,
// windows of at most 64 KiB); the first Close ends the frame and puts the
// encoder back.
Result<std::unique_ptr<EncodingWriter>> NewZstdWriter(Sink sink);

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
