// sftp-stdio: our SFTP server on standard input and output, for tests and
// benchmarks (OpenSSH's `sftp -D` runs it as its server).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/sftp/fd_stream.h"
#include "platform/sftp/server.h"
#include "util/cli/cli.h"

namespace {

using namespace halvern;

struct Flags {
  std::string working_dir;
  bool read_only = false;
  std::string beneath;
};

std::optional<int> ParseFlags(int argc, char** argv, Flags& f) {
  cli::Parser p("sftp-stdio", "An SFTP server on standard input and output.");
  p.String("-d", "DIR", "the working folder (relative paths, REALPATH \".\")", &f.working_dir);
  p.Flag("-R", "refuse every change", &f.read_only);
  p.String("--beneath", "DIR", "allow changes below DIR only", &f.beneath);
  return p.Parse(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  if (std::optional<int> exit = ParseFlags(argc, argv, f)) return *exit;
  if (f.read_only && !f.beneath.empty()) {
    std::fprintf(stderr, "sftp-stdio: -R and --beneath exclude each other\n");
    return 2;
  }
  // A client that goes away is an error on the write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  sftp::ServerOptions o;
  o.working_dir = f.working_dir;
  if (f.read_only) {
    o.write = sftp::WritePolicy::ReadOnly();
  } else if (!f.beneath.empty()) {
    o.write = sftp::WritePolicy::Beneath(f.beneath);
  } else {
    o.write = sftp::WritePolicy::Unrestricted();
  }
  auto stream = sftp::FdStream(STDIN_FILENO, STDOUT_FILENO);
  if (!stream.ok()) {
    std::fprintf(stderr, "sftp-stdio: %s\n", stream.error().Message().c_str());
    return 1;
  }
  if (halvern::Error err = sftp::Serve(**stream, o)) {
    std::fprintf(stderr, "sftp-stdio: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
