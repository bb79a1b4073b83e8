// File: net/dns/resolver/stub_upstream_test_util.h
//
// Runs stub_upstream.py, a scripted DNS upstream on loopback, for a test:
// its address, the queries it saw and a clean stop.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace halvern::resolver::fwdtest {

class ScriptedUpstream {
 public:
  // `mode` is one of the script's modes; `size` its answers' size in bytes.
  ScriptedUpstream(const std::string& script, const std::string& mode, size_t size) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {"/usr/bin/python3", script, mode, "--size", std::to_string(size)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int err = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = fdopen(out[0], "r");
    if (err != 0) {
      pid_ = -1;
      ADD_FAILURE() << "starting the stub upstream: " << strerror(err);
      return;
    }
    const std::string ready = readLine();
    if (ready.rfind("ready ", 0) != 0) {
      ADD_FAILURE() << "stub upstream did not start: \"" << ready << "\"";
      return;
    }
    addr_ = ready.substr(6);
  }
  ScriptedUpstream(const ScriptedUpstream&) = delete;
  ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;
  ~ScriptedUpstream() { (void)stop(); }

  const std::string& Addr() const { return addr_; }

  // Waits for the next query the upstream receives: "udp" or "tcp".
  std::string nextQuery() { return readLine(); }

  struct Queries {
    int udp = 0, tcp = 0;
  };
  // Stops the upstream; the queries it received that no nextQuery took.
  Queries stop() {
    Queries q;
    if (stdin_ >= 0) {
      close(stdin_);  // the script exits when its input ends
      stdin_ = -1;
    }
    for (std::string l; !(l = readLine()).empty();) (l == "tcp" ? q.tcp : q.udp)++;
    if (stdout_) {
      fclose(stdout_);
      stdout_ = nullptr;
    }
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    return q;
  }

 private:
  // One line without its newline; empty at end of output.
  std::string readLine() {
    if (!stdout_) return "";
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&line, &cap, stdout_);
    std::string s = n > 0 ? std::string(line, static_cast<size_t>(n)) : "";
    free(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
  std::string addr_;
};

}  // namespace halvern::resolver::fwdtest
