/*
 * Spreads log lines over two files and hands them back oldest first. New picks the roles, Write
 * appends to the newer file and TryReadLine parses the older one through rd_buf_. Both meet in
 * RotateLocked, which empties the older file and swaps the descriptors: the writer calls it when
 * the newer file passes its share, the reader when the older one is used up. newly_written_ plus
 * newly_filched_ stands for the newer file's size.
 */
#include "logtail/filch/filch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/sprintf.h"
#include "net/netio/conn.h"
#include "net/netio/fd.h"

namespace halvern::filch {
namespace {

constexpr int64_t kDefaultMaxLineSize = 64 << 10;
constexpr int64_t kDefaultMaxFileSize = 50 << 20;
constexpr size_t kMinReadBuffer = 4096;

const Error& ErrLineTooLong() {
  static const Error& e = *new Error(Error::New("filch: line too long"));
  return e;
}

Result<int64_t> FileSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return netio::ErrnoError("fstat", errno);
  return static_cast<int64_t>(st.st_size);
}

Error WriteAll(int fd, std::string_view data, size_t* written) {
  *written = 0;
  while (*written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + *written, data.size() - *written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return netio::ErrnoError("write", errno);
    }
    *written += static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace

Result<std::unique_ptr<Filch>> Filch::New(const std::string& prefix, Options opts) {
  int fds[2] = {-1, -1};
  struct stat st[2];
  // The cause is built before this runs, so the closes here cannot disturb the errno it was made
  // from. Slots still at -1 were not opened.
  auto fail = [&fds](Error cause) -> Error {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    return Errorf("filch: %s", cause.Message());
  };
  for (int i = 0; i < 2; ++i) {
    const std::string path = Sprintf("%s.log%d.txt", prefix, i + 1);
    // Appending keeps our writes and those of a redirected standard error
    // (which shares the descriptor) from overwriting each other. A link in
    // the log's place is refused: it would send the log elsewhere.
    fds[i] = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fds[i] < 0) return fail(netio::ErrnoError("open " + path, errno));
    if (::fstat(fds[i], &st[i]) != 0) return fail(netio::ErrnoError("stat " + path, errno));
    // A file left by an older version may be readable by others.
    if ((st[i].st_mode & 0777) != 0600 && ::fchmod(fds[i], 0600) != 0) {
      return fail(netio::ErrnoError("chmod " + path, errno));
    }
  }
  auto before = [](const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec < b.st_mtim.tv_sec
                                                : a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
  };
  int older, newer;
  // A sole file with data becomes the older one, so it is read first and the empty one takes the
  // writes. Otherwise modification times decide; on equal times before() is false and log2 becomes
  // the older.
  if (st[0].st_size > 0 && st[1].st_size == 0) {
    older = 0;
  } else if (st[1].st_size > 0 && st[0].st_size == 0) {
    older = 1;
  } else {
    older = before(st[0], st[1]) ? 0 : 1;
  }
  newer = 1 - older;
  int orig_stderr = -1;
  if (opts.replace_stderr) {
    // The saved copy is close-on-exec, but dup2 leaves that flag off on descriptor 2, so child
    // processes inherit the redirected standard error and not this copy.
    orig_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (orig_stderr < 0) return fail(netio::ErrnoError("dup", errno));
    if (::dup2(fds[newer], STDERR_FILENO) < 0) {
      const int e = errno;
      ::close(orig_stderr);
      return fail(netio::ErrnoError("dup2", e));
    }
  }
  const int64_t max_line = opts.max_line_size > 0 ? opts.max_line_size : kDefaultMaxLineSize;
  const int64_t max_file = opts.max_file_size > 0 ? opts.max_file_size : kDefaultMaxFileSize;
  auto f = std::unique_ptr<Filch>(new Filch(fds[older], fds[newer], max_line, max_file / 2));
  MutexLock lock(f->mu_);
  f->orig_stderr_ = orig_stderr;
  f->newly_written_ = st[newer].st_size;
  f->stored_bytes_ = st[older].st_size;
  return f;
}

Filch::Filch(int older, int newer, int64_t max_line_size, int64_t max_file_size)
    : max_line_size_(max_line_size), max_file_size_(max_file_size), newer_(newer), older_(older) {}

Filch::~Filch() { (void)Close(); }

int Filch::OrigStderr() {
  MutexLock lock(mu_);
  return orig_stderr_;
}

// Books growth that Write did not cause. With 700 written, 100 filched and a measured size of
// 1000, the extra 200 raise newly_filched_ to 300. If measuring fails, the counts stay as they
// were.
void Filch::StatAndUpdateBytesLocked() {
  Result<int64_t> size = FileSize(newer_);
  if (!size.ok()) return;
  const int64_t extra = *size - (newly_written_ + newly_filched_);
  if (extra > 0) newly_filched_ += extra;
}

Result<size_t> Filch::Write(std::string_view b) {
  MutexLock lock(mu_);
  if (newer_ < 0) return Error::New("filch: buffer is closed");
  ++write_calls_;
  // Measuring costs a system call, so it happens on calls 1, 101, 201 and so on, or once the known
  // bytes exceed the share. Rotation precedes the append, so the last write may carry a file past
  // its share.
  if (newly_written_ + newly_filched_ > max_file_size_ || write_calls_ % 100 == 1) {
    StatAndUpdateBytesLocked();
    if (newly_written_ + newly_filched_ > max_file_size_) HV_RETURN_IF_ERROR(RotateLocked());
  }
  std::string_view data = b;
  if (b.empty() || b.back() != '\n') {
    wr_buf_.assign(b);
    wr_buf_.push_back('\n');
    wr_buf_max_len_ = std::max(wr_buf_max_len_, wr_buf_.size());
    data = wr_buf_;
  }
  // Only a long batch needs the per-line check: two 40000-byte lines pass the default 65536
  // although they total 80000. The line feed counts, and the check ends before the first byte is
  // written.
  if (static_cast<int64_t>(data.size()) > max_line_size_) {
    for (std::string_view rest = data; !rest.empty();) {
      const size_t nl = rest.find('\n');
      const size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
      if (static_cast<int64_t>(len) > max_line_size_) return ErrLineTooLong();
      rest.remove_prefix(len);
    }
  }
  size_t n = 0;
  const Error err = WriteAll(newer_, data, &n);
  // Counted before the error is looked at, since a failed write may have appended a part. The
  // result leaves out the added line feed: "hello" puts 6 bytes in the file and returns 5.
  newly_written_ += static_cast<int64_t>(n);
  if (err) return err;
  return std::min(n, b.size());
}

Result<std::string_view> Filch::TryReadLine() {
  MutexLock lock(mu_);
  if (older_ < 0) return netio::ErrEOF();
  for (;;) {
    const std::string_view unread(rd_buf_.data() + rd_idx_, rd_len_ - rd_idx_);
    if (const size_t nl = unread.find('\n'); nl != std::string_view::npos) return FinishLineLocked(nl + 1, Error());
    // No line feed and no room left. An empty buffer grows to 4096 bytes, and a full one of 4096
    // to 8193; with only 300 of 4096 bytes unread, below the tenth of 409, they move to the front
    // instead.
    if (rd_len_ == rd_buf_.size()) {
      const size_t pending = rd_len_ - rd_idx_;
      if (static_cast<int64_t>(pending) > max_line_size_) {
        // Drop what we have of the line; the rest is read and refused later.
        line_too_long_ = true;
        rd_len_ = rd_idx_ = 0;
      } else if (pending < rd_buf_.size() / 10) {
        std::memmove(rd_buf_.data(), rd_buf_.data() + rd_idx_, pending);
        rd_len_ = pending;
        rd_idx_ = 0;
      } else {
        rd_buf_.resize(std::max(2 * rd_buf_.size() + 1, kMinReadBuffer));
      }
    }
    const ssize_t n = ::read(older_, rd_buf_.data() + rd_len_, rd_buf_.size() - rd_len_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return netio::ErrnoError("read", errno);
    }
    if (n > 0) {
      rd_len_ += static_cast<size_t>(n);
      rd_buf_max_len_ = std::max(rd_buf_max_len_, rd_len_);
      continue;
    }
    if (rd_len_ > rd_idx_) return FinishLineLocked(rd_len_ - rd_idx_, Error());
    HV_RETURN_IF_ERROR(RotateLocked());
    if (stored_bytes_ == 0) return std::string_view();
  }
}

Result<std::string_view> Filch::FinishLineLocked(size_t n, Error err) {
  const std::string_view line(rd_buf_.data() + rd_idx_, n);
  // Moves on before the checks, so a refused line is skipped rather than met again.
  rd_idx_ += n;
  if (line_too_long_ || static_cast<int64_t>(n) > max_line_size_) {
    line_too_long_ = false;
    return err ? err : ErrLineTooLong();
  }
  if (err) return err;
  return line;
}

Error Filch::RotateLocked() {
  HV_ASSIGN_OR_RETURN(const int64_t older_size, FileSize(older_));
  if (older_size > 0) {
    // Unread lines of the older file are lost here: the budget is spent.
    if (::ftruncate(older_, 0) != 0) return netio::ErrnoError("truncate", errno);
    if (::lseek(older_, 0, SEEK_SET) < 0) return netio::ErrnoError("seek", errno);
  }
  rd_len_ = rd_idx_ = 0;
  line_too_long_ = false;
  std::swap(older_, newer_);
  newly_written_ = 0;
  newly_filched_ = 0;
  // Descriptor 2 must follow the swap, or standard error would keep filling the file now being
  // read.
  if (orig_stderr_ >= 0 && ::dup2(newer_, STDERR_FILENO) < 0) return netio::ErrnoError("dup2", errno);
  HV_ASSIGN_OR_RETURN(stored_bytes_, FileSize(older_));
  // Appends move the descriptor's offset to the end of the file, while reading has to start at
  // byte 0.
  if (::lseek(older_, 0, SEEK_SET) < 0) return netio::ErrnoError("seek", errno);
  // Give back scratch space that a burst of long lines left behind.
  if (wr_buf_max_len_ < wr_buf_.capacity() / 4) {
    std::string fresh;
    fresh.reserve(2 * wr_buf_max_len_);
    wr_buf_.swap(fresh);
  }
  // The high-water mark fades by a quarter per rotation, 1000 to 750, so an old burst stops
  // holding memory.
  wr_buf_max_len_ = wr_buf_max_len_ / 4 * 3;
  if (rd_buf_max_len_ < rd_buf_.size() / 4) rd_buf_ = std::vector<char>(2 * rd_buf_max_len_);
  rd_buf_max_len_ = rd_buf_max_len_ / 4 * 3;
  return Error();
}

Error Filch::Close() {
  MutexLock lock(mu_);
  std::vector<Error> errs;
  // Standard error is restored before the files are closed, and a failure is recorded without
  // stopping the rest. The -1 values make a second Close do nothing and tell Write and TryReadLine
  // that the buffer is closed.
  if (orig_stderr_ >= 0) {
    if (::dup2(orig_stderr_, STDERR_FILENO) < 0) errs.push_back(netio::ErrnoError("dup2", errno));
    if (::close(orig_stderr_) != 0) errs.push_back(netio::ErrnoError("close", errno));
    orig_stderr_ = -1;
  }
  for (int* fd : {&newer_, &older_}) {
    if (*fd >= 0 && ::close(*fd) != 0) errs.push_back(netio::ErrnoError("close", errno));
    *fd = -1;
  }
  return Error::Join(std::move(errs));
}

}  // namespace halvern::filch
