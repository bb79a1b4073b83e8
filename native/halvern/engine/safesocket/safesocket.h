// File: safesocket/safesocket.h
//
// How another process of the same user reaches an engine daemon's local API:
// a Unix socket, dialled again while the daemon is still starting, or a
// loopback TCP port with a secret token that the daemon publishes as a
// same-user proof.
//
//   Result<std::shared_ptr<netio::Conn>> c = safesocket::ConnectContext(ctx, "/var/run/corvaned.socket");
//   Result<safesocket::PortToken> pt = safesocket::LocalTCPPortAndToken();  // ErrNoTokenOnOS here
//
// No platform lookup is installed on Linux, so LocalTCPPortAndToken answers
// ErrNoTokenOnOS. `Discovery` is the lookup of the engine maker's own desktop
// app (its network extension's open proof file, then the shared directory's
// "ipnport" link); it takes its command runner and directory as settings so
// it runs on canned data. Nothing here logs: a token must never reach a log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "feature/feature.h"
#include "net/netio/conn.h"
#include "runtime/context.h"

namespace halvern::safesocket {

// "no token found"
const Error& ErrTokenNotFound();
// "no token on linux": no platform lookup is installed.
const Error& ErrNoTokenOnOS();

// A loopback TCP port of the daemon and the token that proves the caller is
// the same user. The token is a secret: never log it.
struct PortToken {
  int port = 0;
  std::string token;
};

// Dials the Unix socket at path. While the daemon is still starting
// (corvanedStillStarting) a failed dial is tried again every 250 ms; then the
// dial's error is returned, or ctx's error once ctx has ended.
Result<std::shared_ptr<netio::Conn>> ConnectContext(const Context& ctx, const std::string& path);

// Less than 2 s since this package started: true; more than 5 s, or no
// process-existence hook: false; in between, the hook's answer.
bool corvanedStillStarting();

// The platform lookup's port and token; ErrNoTokenOnOS without one.
Result<PortToken> LocalTCPPortAndToken();

// Installs the platform lookup (none: remove it) and returns the previous
// one. Only tests install one on Linux.
using LookupFunc = std::function<Result<PortToken>()>;
LookupFunc SetLocalTCPPortAndTokenForTest(LookupFunc f);

// Whether an engine daemon process runs: set at start-up to a look through
// /proc for an executable name beginning with "corvaned", in any case.
extern feature::Hook<bool()> corvanedProcExists;

// Runs program with args (no shell) and returns what it wrote to standard
// output; an error when it cannot start or exits unsuccessfully.
using CommandRunner = std::function<Result<std::string>(const std::string& program,
                                                        const std::vector<std::string>& args)>;
Result<std::string> RunCommand(const std::string& program, const std::vector<std::string>& args);

// The same-user proof of the engine maker's desktop app. Settings are set
// before the first Lookup; lookups are serialised, so one that runs the
// external command holds back the others until it ends.
class Discovery {
 public:
  // The directory holding the "ipnport" link and the proof files.
  std::string shared_dir = "/Library/Corvane";
  // Dial the port read from shared_dir before trusting it.
  bool check_conn = true;
  // Whether this process is the maker's own GUI app; none: it is not.
  std::function<bool()> is_gui_app;
  // none: RunCommand.
  CommandRunner run;
  // The user whose open files are searched; the process's by default.
  uint32_t uid;

  Discovery();

  // The first proof that holds, or ErrTokenNotFound (the proofs' own errors
  // are dropped). Nothing is cached.
  Result<PortToken> Lookup() HV_EXCLUDES(mu_);

 private:
  Result<PortToken> lookupLocked() HV_REQUIRES(mu_);
  Mutex mu_;
};

// The proof in the output of lsof -F: the first line holding marker followed
// by "<port>-<token>" (split at the first "-"). ErrTokenNotFound when no line
// holds one; "invalid port %q found in lsof" for a port that is not decimal.
Result<PortToken> ParseLsofProof(std::string_view lsof_output, std::string_view marker);

// The proof in dir: the port named by the link "ipnport" and the token in
// "sameuserproof-<port>", and, with check_conn, a TCP dial to 127.0.0.1 at
// that port within 1 s.
Result<PortToken> ReadSharedDirProof(const std::string& dir, bool check_conn);

// The network extension's command name and the marker of its proof file
// (its sandbox container followed by "/sameuserproof-"): build settings.
std::string_view NetworkExtensionCommand();
std::string_view ProofFileMarker();

}  // namespace halvern::safesocket
