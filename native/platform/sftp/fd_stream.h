// File: platform/sftp/fd_stream.h
//
// A byte stream over two OS descriptors, one read and one written: standard
// input and output, or the pipes of a child process.
#pragma once

#include <memory>

#include "base/result.h"
#include "net/netio/conn.h"

namespace halvern::sftp {

// A socket whose peer has gone fails a write with EPIPE; a pipe raises
// SIGPIPE, which the program ignores where that matters.
//
// Takes ownership of both descriptors (which may be the same one) and makes
// them non-blocking. CloseWrite closes the written one; Close both.
Result<std::shared_ptr<netio::Conn>> FdStream(int read_fd, int write_fd);

}  // namespace halvern::sftp
