// File: net/reverseproxy/read_ahead.h
//
// Reads a body ahead of its consumer on a task of its own. A proxy that reads
// and writes on one task moves each piece through both sockets in turn; with
// the reading done alongside, a large body moves at the pace of the slower
// side.
//
//   ReadAhead ra(*res.body, 64 * 1024, 4);
//   for (;;) {
//     Result<std::span<const uint8_t>> piece = ra.Next();
//     if (!piece.ok()) break;  // ErrEOF() at the end
//     w.Write(*piece);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "net/httpapi/httpapi.h"
#include "runtime/task.h"

namespace halvern::reverseproxy {

class ReadAhead {
 public:
  // Starts reading `body` into `depth` buffers of `size` bytes. Until this
  // object is destroyed the body is read only by it, and it must live.
  ReadAhead(httpapi::Body& body, size_t size, int depth);
  // Waits for a read in progress to return; reads no further.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next piece read, valid until the next call; after the last piece,
  // the error that ended reading (ErrEOF() at the body's end).
  Result<std::span<const uint8_t>> Next();

 private:
  struct Piece {
    std::vector<uint8_t> buf;
    size_t len = 0;
  };
  void readLoop(httpapi::Body& body);

  Mutex mu_;
  CondVar cv_;  // a piece was filled or freed, reading ended, or stop_ was set
  std::vector<std::vector<uint8_t>> free_ HV_GUARDED_BY(mu_);
  std::deque<Piece> filled_ HV_GUARDED_BY(mu_);
  Error end_ HV_GUARDED_BY(mu_);  // why reading ended
  bool ended_ HV_GUARDED_BY(mu_) = false;
  bool stop_ HV_GUARDED_BY(mu_) = false;
  std::vector<uint8_t> lent_;  // the buffer of the piece Next returned last
  Task reader_;
};

}  // namespace halvern::reverseproxy
