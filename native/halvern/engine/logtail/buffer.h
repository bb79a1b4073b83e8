// File: logtail/buffer.h
//
// `Buffer`: where records wait for upload. Many tasks write; one reader (the
// uploader) takes lines back in order. `NewMemoryBuffer` keeps a bounded
// queue in memory; the disk buffer lives in logtail/filch.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace halvern::logtail {

class Buffer {
 public:
  virtual ~Buffer() = default;
  // The next stored line, or an empty view when nothing is waiting. The
  // view stays valid until the next call. ErrEOF() (net/netio) means the
  // buffer is closed for good.
  virtual Result<std::string_view> TryReadLine() = 0;
  // Stores one record (ending in a line feed); returns the bytes taken.
  virtual Result<size_t> Write(std::string_view record) = 0;
};

// A queue of `capacity` records. A write to a full queue fails with
// "logtail: buffer full"; the next record that fits is read back after a
// notice "----------- <n> logs dropped ----------".
std::unique_ptr<Buffer> NewMemoryBuffer(size_t capacity);

}  // namespace halvern::logtail
