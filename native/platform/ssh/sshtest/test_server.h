// File: platform/ssh/sshtest/test_server.h
//
// A server for tests, on 127.0.0.1 at a free port, whose sessions run these
// commands ("exec"; a "shell" acts as cat):
//   exit N     ends with status N (-1 travels as 4294967295)
//   echo ARGS  writes ARGS and a line feed
//   err TEXT   writes TEXT and a line feed to standard error
//   cat        copies standard input to standard output until EOF
//   env        writes each env pair as NAME=VALUE and a line feed, in order
//   pty        writes "TERM COLS ROWS" and the modes as " OP=ARG", then a
//              line feed; ends with 1 without a terminal
//   sleep N    waits N seconds, or until the session ends
// Every session records the signals and window changes it receives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "net/netio/conn.h"
#include "platform/ssh/server.h"
#include "platform/ssh/session.h"
#include "runtime/task.h"

namespace halvern::ssh::sshtest {

// What the sessions of a test server received.
class Recorder {
 public:
  void Signal(std::string name) HV_EXCLUDES(mu_);
  void Window(const WindowSize& size) HV_EXCLUDES(mu_);
  std::vector<std::string> Signals() HV_EXCLUDES(mu_);
  std::vector<WindowSize> Windows() HV_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::vector<std::string> signals_ HV_GUARDED_BY(mu_);
  std::vector<WindowSize> windows_ HV_GUARDED_BY(mu_);
};

SessionHandler TestHandler(std::shared_ptr<Recorder> recorder);

class TestServer {
 public:
  // Serves with `options`, whose handler is replaced by TestHandler when
  // empty; `plaintext` puts the plaintext handshake of plaintext.h in place
  // of the SSH one.
  static Result<std::unique_ptr<TestServer>> Start(ServerOptions options = {}, bool plaintext = true);
  ~TestServer();

  const netip::AddrPort& addr() const { return addr_; }
  Recorder& recorder() { return *recorder_; }
  Server& server() { return *server_; }

 private:
  TestServer() = default;

  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::unique_ptr<Server> server_;
  std::shared_ptr<netio::Listener> listener_;
  netip::AddrPort addr_;
  Task serve_;
};

}  // namespace halvern::ssh::sshtest
