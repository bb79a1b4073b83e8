/*
 * Hands out buffered bytes from pos_ up to end_ and reads the connection again only when the two
 * meet.
 */
#include "platform/ssh/buffered_reader.h"

#include <algorithm>

namespace halvern::ssh {

// Overwrites the buffer from its start, so callers must have used up everything in it. A failed
// read leaves pos_ and end_ equal, and the next call reads again.
Error BufferedReader::Fill() {
  HV_ASSIGN_OR_RETURN(size_t n, conn_.Read(buf_));
  pos_ = 0;
  end_ = n;
  return Error();
}

Result<uint8_t> BufferedReader::ReadByte() {
  if (pos_ == end_) HV_RETURN_IF_ERROR(Fill());
  return buf_[pos_++];
}

Error BufferedReader::ReadFull(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (pos_ == end_) {
      Error err = Fill();
      if (err) return done > 0 && Is(err, netio::ErrEOF()) ? netio::ErrUnexpectedEOF() : err;
    }
    const size_t n = std::min(end_ - pos_, out.size() - done);
    std::copy_n(buf_.begin() + static_cast<ptrdiff_t>(pos_), n, out.begin() + static_cast<ptrdiff_t>(done));
    pos_ += n;
    done += n;
  }
  return Error();
}

}  // namespace halvern::ssh
