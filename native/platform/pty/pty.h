// File: platform/pty/pty.h
//
// `Pty`: a pseudo-terminal pair. Both ends are opened close-on-exec, so no
// program started elsewhere in the process inherits them; the master is
// non-blocking and shared safely between a reading task and a closing one.
// `Start` (process.h) puts a program on the slave end; the parent's copy of
// the slave is closed then, so a read of the master reports the end once
// the last program holding the slave has gone.
//
//   HV_ASSIGN_OR_RETURN(std::shared_ptr<pty::Pty> t, pty::Pty::Open());
//   (void)t->Resize(80, 24);
//   HV_ASSIGN_OR_RETURN(std::shared_ptr<pty::Process> p, pty::Start(*t, cmd));
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "net/netio/fd.h"

namespace halvern::pty {

class Process;
class Pty;
struct Command;
Result<std::shared_ptr<Process>> Start(Pty& terminal, const Command& cmd);

class Pty {
 public:
  static Result<std::shared_ptr<Pty>> Open();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // The terminal's size in columns and rows.
  Error Resize(uint16_t cols, uint16_t rows);
  // The terminal's output; netio::ErrEOF() once no program holds the slave,
  // netio::ErrClosed() after Close.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Input to the terminal, all of it or an error.
  Error Write(std::span<const uint8_t> data);
  // Closes both ends; a blocked Read or Write returns. Safe to repeat.
  Error Close() HV_EXCLUDES(mu_);

  const std::string& slave_path() const { return slave_path_; }

 private:
  friend Result<std::shared_ptr<Process>> Start(Pty& terminal, const Command& cmd);
  Pty(std::shared_ptr<netio::Fd> master, int slave, std::string slave_path)
      : master_(std::move(master)), slave_(slave), slave_path_(std::move(slave_path)) {}
  // The slave end for a starting child, or -1 once it was handed over.
  int slave() HV_EXCLUDES(mu_);
  void CloseSlave() HV_EXCLUDES(mu_);

  const std::shared_ptr<netio::Fd> master_;
  Mutex mu_;
  int slave_ HV_GUARDED_BY(mu_);
  const std::string slave_path_;
};

}  // namespace halvern::pty
