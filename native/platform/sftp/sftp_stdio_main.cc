// sftp-stdio: our SFTP server on standard input and output, for tests and
// benchmarks (OpenSSH's `sftp -D` runs it as its server).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/sftp/fd_stream.h"
#include "platform/sftp/server.h"

namespace {

using namespace halvern;

struct Flags {
  std::string working_dir;
  bool read_only = false;
  std::string beneath;
};

constexpr const char* kUsage =
    "usage: sftp-stdio [-d DIR] [-R | --beneath DIR]\n"
    "An SFTP server on standard input and output.\n"
    "  -d DIR          the working folder (relative paths, REALPATH \".\")\n"
    "  -R              refuse every change\n"
    "  --beneath DIR   allow changes below DIR only\n";

// The platform layer has no command-line library, and three flags need
// none. The exit status when the program is to end.
std::optional<int> ParseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    std::string* value = a == "-d" ? &f.working_dir : a == "--beneath" ? &f.beneath : nullptr;
    if (value != nullptr && i + 1 < argc) {
      *value = argv[++i];
    } else if (a.rfind("--beneath=", 0) == 0) {
      f.beneath = a.substr(10);
    } else if (a == "-R") {
      f.read_only = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "sftp-stdio: %s: %s\n%s", value != nullptr ? "missing value" : "unknown flag", a.c_str(),
                   kUsage);
      return 2;
    }
  }
  if (f.read_only && !f.beneath.empty()) {
    std::fprintf(stderr, "sftp-stdio: -R and --beneath exclude each other\n");
    return 2;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  if (std::optional<int> exit = ParseFlags(argc, argv, f)) return *exit;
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
