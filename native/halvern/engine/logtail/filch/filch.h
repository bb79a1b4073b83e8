// File: logtail/filch/filch.h
//
// `Filch`: a log buffer on disk, so records survive a crash or a restart.
// Two files, <prefix>.log1.txt and <prefix>.log2.txt (0600), take turns:
// writes append to the newer one while reads consume the older one; when the
// older one is used up it is emptied and the two swap roles. Optionally the
// process's standard error is pointed at the newer file, so anything written
// there (crash output too) lands in the buffer as raw lines.
//
// Every operation takes the buffer's mutex, so one writer and one reader
// (the uploader) may share it. Output written to the redirected standard
// error bypasses the mutex; the buffer notices it by measuring the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "logtail/buffer.h"

namespace halvern::filch {

struct Options {
  bool replace_stderr = false;
  int64_t max_line_size = 0;  // 0 or less: 64 KiB
  int64_t max_file_size = 0;  // both files together; 0 or less: 50 MiB
};

class Filch final : public logtail::Buffer {
 public:
  // Opens (creating when missing, never truncating) both files. Errors read
  // "filch: <cause>"; on error nothing stays open.
  static Result<std::unique_ptr<Filch>> New(const std::string& prefix, Options opts);
  ~Filch() override;
  Filch(const Filch&) = delete;
  Filch& operator=(const Filch&) = delete;

  // Appends b (with a line feed added when it has none) to the newer file;
  // returns the caller's bytes written. A line longer than the limit is
  // refused whole with "filch: line too long"; after Close,
  // "filch: buffer is closed".
  Result<size_t> Write(std::string_view b) override;
  // The next line of the older file with its line feed (the last line of a
  // file may lack one); empty when both files are used up; ErrEOF() after
  // Close; "filch: line too long" for a line over the limit, which is skipped.
  Result<std::string_view> TryReadLine() override;
  // Restores standard error and closes both files; all errors met, joined.
  // The files stay on disk for the next New. Later calls return nil.
  Error Close();

  // The descriptor of the original standard error while it is redirected;
  // -1 otherwise.
  int OrigStderr();

 private:
  Filch(int older, int newer, int64_t max_line_size, int64_t max_file_size);
  void StatAndUpdateBytesLocked() HV_REQUIRES(mu_);
  Error RotateLocked() HV_REQUIRES(mu_);
  Result<std::string_view> FinishLineLocked(size_t n, Error err) HV_REQUIRES(mu_);

  const int64_t max_line_size_;
  const int64_t max_file_size_;  // per file
  Mutex mu_;
  int orig_stderr_ HV_GUARDED_BY(mu_) = -1;
  int newer_ HV_GUARDED_BY(mu_) = -1;
  int older_ HV_GUARDED_BY(mu_) = -1;
  int64_t newly_written_ HV_GUARDED_BY(mu_) = 0;
  int64_t newly_filched_ HV_GUARDED_BY(mu_) = 0;
  std::string wr_buf_ HV_GUARDED_BY(mu_);
  size_t wr_buf_max_len_ HV_GUARDED_BY(mu_) = 0;
  std::vector<char> rd_buf_ HV_GUARDED_BY(mu_);
  size_t rd_len_ HV_GUARDED_BY(mu_) = 0;  // bytes held in rd_buf_
  size_t rd_idx_ HV_GUARDED_BY(mu_) = 0;  // first unread byte
  size_t rd_buf_max_len_ HV_GUARDED_BY(mu_) = 0;
  bool line_too_long_ HV_GUARDED_BY(mu_) = false;
  uint64_t write_calls_ HV_GUARDED_BY(mu_) = 0;
  int64_t stored_bytes_ HV_GUARDED_BY(mu_) = 0;
};

}  // namespace halvern::filch
