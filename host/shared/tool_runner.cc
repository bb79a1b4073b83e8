/*
 * Runs command-line tools and reports their exit and output. The four run functions share Spawn,
 * which starts the tool with /dev/null as stdin, lets Drain read its pipes up to a deadline, and
 * reaps it; they differ in which streams they keep and in what they count as failure.
 * SpawnDetached stands apart: it starts a program that goes on by itself, and learns of a failed
 * exec through a pipe.
 */
#include "host/shared/tool_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/utf8.h"

extern char** environ;

namespace velmora::helper {
namespace {

// kDiscard sends a stream to /dev/null and kCollect to its own pipe. kIntoStdout, used for stderr,
// puts it on the stdout pipe, so both come out as one text.
enum class Stream { kDiscard, kCollect, kIntoStdout };

struct Spawned {
  std::string start_error;  // empty when the tool ran
  bool timed_out = false;
  int status = 0;           // the exit status when it exited; -1 on a signal
  std::string out, err;
};

std::string Joined(const Tool& t) {
  std::string s = t.path;
  for (const std::string& a : t.args) s += " " + a;
  return s;
}

// Reads both pipes to their end, or until the deadline.
bool Drain(int out, int err, std::string& out_text, std::string& err_text, halvern::Time deadline) {
  // Both pipes are polled together: if they were read one after the other, a tool blocked on the
  // full second pipe would never end the first.
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* sinks[2] = {&out_text, &err_text};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.Sub(halvern::Time::Now())).count();
    if (left <= 0) return false;
    const int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buf, sizeof(buf));
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips negative descriptors
      }
    }
  }
  return true;
}

Spawned Spawn(const Tool& t, Stream out_mode, Stream err_mode) {
  Spawned r;
  // Starting at -1 lets the failure path close only what was opened: if the second pipe2 fails,
  // both ends of out are closed and err is skipped.
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  // Close-on-exec on every end: the tool's own copies are the dup2 targets.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    r.start_error = std::string("pipe: ") + strerror(errno);
    for (int fd : {out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) close(fd);
    }
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_mode == Stream::kDiscard) {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  }
  if (err_mode == Stream::kDiscard) {
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, err_mode == Stream::kIntoStdout ? out[1] : err[1], STDERR_FILENO);
  }
  std::vector<std::string> words = {t.path};
  words.insert(words.end(), t.args.begin(), t.args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the path is used as given, never searched.
  const int rc = posix_spawn(&pid, t.path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // A pipe ends only when its last write end is closed, so ours must go before Drain reads. A pipe
  // the tool was not given, as with kDiscard, then ends at once.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    r.start_error = std::string("spawn ") + t.path + ": " + strerror(rc);
    return r;
  }
  const bool whole = Drain(out[0], err[0], r.out, r.err, halvern::Time::Now().Add(t.limit));
  close(out[0]);
  close(err[0]);
  if (!whole) {
    // The pid cannot be reused before waitpid has reaped it, so the kill must come before the
    // wait.
    kill(pid, SIGKILL);
    r.timed_out = true;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::optional<std::string> IfUtf8(std::string s) {
  if (!halvern::utf8::ValidString(s)) return std::nullopt;
  return s;
}

}  // namespace

void RunQuiet(const Tool& t) {
  const Spawned r = Spawn(t, Stream::kDiscard, Stream::kCollect);
  // fputs, never a format: paths, arguments and output are written as they are.
  std::string line;
  if (!r.start_error.empty()) {
    line = "[velmora-helper] runQuiet " + Joined(t) + " threw: " + r.start_error;
  } else if (r.timed_out) {
    line = "[velmora-helper] runQuiet " + Joined(t) + " timed out";
  } else if (r.status != 0) {
    // Stderr that is not UTF-8 is left out, and the line then ends after the colon.
    line = "[velmora-helper] runQuiet " + Joined(t) + " exit=" + std::to_string(r.status) + ": " +
           IfUtf8(r.err).value_or("");
  } else {
    return;
  }
  line += "\n";
  fputs(line.c_str(), stderr);
}

CapturedRun RunCaptured(const Tool& t) {
  Spawned r = Spawn(t, Stream::kCollect, Stream::kIntoStdout);
  // When the tool could not start or timed out, the reason takes the place of its output. A tool
  // ended by a signal also gives -1, but with its output.
  if (!r.start_error.empty()) return {-1, r.start_error};
  if (r.timed_out) return {-1, std::string("timed out")};
  return {r.status, IfUtf8(std::move(r.out))};
}

std::optional<std::string> RunForStdout(const Tool& t) {
  Spawned r = Spawn(t, Stream::kCollect, Stream::kDiscard);
  // A tool that prints "x" and exits with 1 gives nothing here, but "x" from RunCapturedStdout,
  // which leaves the exit status aside.
  if (!r.start_error.empty() || r.timed_out || r.status != 0) return std::nullopt;
  return IfUtf8(std::move(r.out));
}

std::optional<std::string> RunCapturedStdout(const Tool& t) {
  Spawned r = Spawn(t, Stream::kCollect, Stream::kDiscard);
  if (!r.start_error.empty() || r.timed_out) return std::nullopt;
  return IfUtf8(std::move(r.out));
}

halvern::Error SpawnDetached(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  // The array is built before fork, so the children make only plain system calls. argv must not be
  // empty, and execv takes its first word as a path without searching PATH.
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return halvern::Error::New("pipe failed");
  const pid_t child = fork();
  if (child < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return halvern::Error::New("fork failed");
  }
  if (child == 0) {
    // The middle process leads the new session and exits at once. The program it forks is
    // therefore not our child to reap, and, being no session leader, does not gain a controlling
    // terminal by opening one.
    setsid();
    if (fork() == 0) {
      execv(cargv[0], cargv.data());
      const int err = errno;
      (void)!write(pipefd[1], &err, sizeof err);
      _exit(127);
    }
    _exit(0);
  }
  // Our own write end must be closed, or the read below would never see the end of the pipe.
  close(pipefd[1]);
  waitpid(child, nullptr, 0);
  // The pipe closes on a successful exec; an errno arrives only on failure.
  int err = 0;
  const ssize_t got = read(pipefd[0], &err, sizeof err);
  close(pipefd[0]);
  if (got == sizeof err) return halvern::Error::New(argv[0] + ": " + strerror(err));
  return halvern::Error();
}

}  // namespace velmora::helper
