// devnet-svc: the local stand-in for the maker's service API (--help lists
// its flags). It shares devnet-control's registry, named by --control-dir
// (that server's state directory: listen.json and admin.token).
//
// `devnet-svc release-key --state-dir DIR` makes the release signing pair
// in DIR; `devnet-svc publish-release --state-dir DIR --version V --archive
// A [--mandatory] [--notes-LANG TEXT]... [--release-signing-key FILE]`
// signs A and offers it as release V (to a running service too).
//
// Keeps svc.db, its CA (ca.pem) and certificate in --state-dir DIR; the
// admin token is made on first start in DIR/admin.token (0600). Once every
// listener is up it writes DIR/listen.json ({"http","https","admin",
// "origin"}), then serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/sprintf.h"
#include "devnet/devca/devca.h"
#include "devnet/svc/api.h"
#include "devnet/svc/releases.h"
#include "devnet/svc/server.h"
#include "devnet/svc/store.h"
#include "net/netio/open_file_limit.h"
#include "net/netio/socket.h"
#include "util/cli/cli.h"
#include "util/rands/rands.h"

namespace halvern::svc {
namespace {

// The defaults here are what a start without options uses. The flags fill only part of api; Run
// adds the origin, log, clock and releases directory.
struct Flags {
  std::string state_dir, control_dir, host_name = "localhost", public_url;
  netip::Addr addr = netip::MustParseAddr("127.0.0.1");
  int http_port = 8090, tls_port = 8453, admin_port = 8091;
  ApiOptions api;
};

// Returns an exit code when the process should end at once, or nothing when f is ready and the
// service should start.
std::optional<int> ParseFlags(int argc, char** argv, Flags& f) {
  cli::Parser p("devnet-svc", "The local service API: accounts, sign-in, devices, shares, tunnels.");
  const std::string port_help = "; 0: any free one, -1: off";
  p.String("--state-dir", "DIR", "keeps svc.db, the CA, admin.token and listen.json", &f.state_dir).Required();
  p.String("--control-dir", "DIR", "devnet-control's state directory (its listen.json and admin.token)",
           &f.control_dir)
      .Required();
  // The setter hands a parse error back to the parser, so a bad address is reported like any other
  // bad flag.
  p.Value("--addr", "IP", "the address the service's listeners bind", f.addr.String(), [&](const std::string& v) -> Error {
    HV_ASSIGN_OR_RETURN(f.addr, netip::ParseAddr(v));
    return Error();
  });
  p.String("--hostname", "NAME", "the name in the server certificate", &f.host_name);
  p.Int("--http-port", "N", "the plain HTTP port" + port_help, &f.http_port, -1, 65535);
  p.Int("--tls-port", "N", "the HTTPS port" + port_help, &f.tls_port, -1, 65535);
  p.Int("--admin-port", "N", "the admin API's port on 127.0.0.1" + port_help, &f.admin_port, -1, 65535);
  p.String("--public-url", "URL", "the origin handed out as the coordination URL (default: the HTTPS one)",
           &f.public_url);
  p.String("--mail-dir", "DIR", "where codes are mailed to, as files (none: codes cannot be sent)", &f.api.mail_dir);
  p.String("--desk-relay", "ADDR", "the desk relay offered to viewers (none: no offers)", &f.api.desk_relay);
  p.String("--demo-share", "HOST", "give new accounts an active share of this node", &f.api.demo_share);
  p.String("--oauth-client-id", "ID", "the OAuth client the provider accepts", &f.api.oauth_client_id);
  return p.Parse(argc, argv);
}

// Only the public key's path goes to stdout, so a script can capture it; errors go to stderr.
// Returns 1 when the pair could not be loaded or made.
int ReleaseKey(int argc, char** argv) {
  std::string dir;
  cli::Parser p("devnet-svc release-key", "Makes the release signing key pair (DIR/release-key, 0600).");
  p.String("--state-dir", "DIR", "the service's state directory", &dir).Required();
  if (std::optional<int> exit = p.Parse(argc, argv)) return *exit;
  Result<ReleaseKeyPair> k = LoadOrCreateReleaseKey(dir);
  if (!k.ok()) {
    std::fprintf(stderr, "devnet-svc: release-key: %s\n", k.error().Message().c_str());
    return 1;
  }
  std::printf("%s/release-key.pub\n", dir.c_str());
  return 0;
}

// Works in two passes: the loop takes out --version and --notes-LANG, then the parser sees what is
// left in rest. Bad usage found here returns 2, a failed publication 1.
int PublishReleaseCommand(int argc, char** argv) {
  // --notes-LANG names its language in the flag, and --version is the
  // parser's own, so both are taken out first.
  PublishOptions o;
  bool has_version = false;
  std::vector<char*> rest;
  // Starts at 0 on purpose: main passes argv + 1, so element 0 is the word "publish-release",
  // which lands in rest and serves the parser as its program name.
  for (int i = 0; i < argc; i++) {
    const std::string a = argv[i];
    const bool notes = a.starts_with("--notes-");
    // The version flag must match exactly or be followed by '=', so a longer name that merely
    // begins with it is left for the parser to judge.
    if (!notes && a != "--version" && !a.starts_with("--version=")) {
      rest.push_back(argv[i]);
      continue;
    }
    const size_t eq = a.find('=');
    std::string value;
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else if (i + 1 < argc) {
      // Moves i past the value as well, otherwise the next round would treat it as an argument of
      // its own.
      value = argv[++i];
    } else {
      std::fprintf(stderr, "devnet-svc: publish-release: %s needs a value\n", a.c_str());
      return 2;
    }
    if (notes) {
      // 8 is the length of "--notes-". For "--notes-en=Fixes" eq is 10, so two characters from
      // position 8 give "en"; without '=' the language is the rest of the flag. A language given
      // twice keeps the last text.
      o.notes[a.substr(8, eq == std::string::npos ? std::string::npos : eq - 8)] = value;
    } else {
      o.version = value;
      has_version = true;
    }
  }
  std::string dir;
  cli::Parser p("devnet-svc publish-release",
                "Signs an archive and offers it as release --version V, with --notes-LANG TEXT per language.");
  p.String("--state-dir", "DIR", "the service's state directory", &dir).Required();
  p.String("--archive", "FILE", "the .tar.zst archive of the release", &o.archive_path).Required();
  p.Flag("--mandatory", "users must install it", &o.mandatory);
  p.String("--release-signing-key", "FILE", "the secret key (default DIR/release-key)", &o.signing_key_path);
  if (std::optional<int> exit = p.Parse(static_cast<int>(rest.size()), rest.data())) return *exit;
  // A flag of its own tells a missing --version from an empty one: "--version=" passes here and
  // its empty value goes on to PublishRelease.
  if (!has_version) {
    std::fprintf(stderr, "devnet-svc: publish-release: --version is required\n");
    return 2;
  }
  // Can only be set after parsing, because the default depends on --state-dir.
  if (o.signing_key_path.empty()) o.signing_key_path = dir + "/release-key";
  // The same directory that Run gives the service as releases_dir, which is how the two processes
  // meet.
  if (Error e = PublishRelease(dir + "/releases", o)) {
    std::fprintf(stderr, "devnet-svc: publish-release: %s\n", e.Message().c_str());
    return 1;
  }
  return 0;
}

// Returns the token without its line ending, whether it was just made or read back. A file that
// exists but holds too little is an error and is not replaced, so a damaged or empty token file
// stops the start.
Result<std::string> LoadOrCreateToken(const std::string& path) {
  HV_ASSIGN_OR_RETURN(std::optional<std::string> existing, devca::ReadIfExists(path));
  if (!existing) {
    const std::string token = rands::HexString(64);
    HV_RETURN_IF_ERROR(atomicfile::WriteFile(path, token + "\n", 0600));
    return token;
  }
  // The file ends in a newline, and one edited by hand may have "\r\n"; neither belongs to the
  // token. The length is tested after this trimming.
  std::string t = *existing;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  if (t.size() < 32) return Errorf("%s: token too short", path);
  return t;
}

// Finds devnet-control through the files in its state directory. Both addresses and the token must
// be there, so a ControlLink returned from here is completely filled in.
Result<ControlLink> ReadControl(const std::string& dir) {
  HV_ASSIGN_OR_RETURN(std::optional<std::string> listen, devca::ReadIfExists(dir + "/listen.json"));
  if (!listen) return Errorf("%s/listen.json: devnet-control is not running there", dir);
  // With exceptions turned off, broken JSON yields a discarded value, which is not an object and
  // so fails the test below like any other wrong content.
  const nlohmann::json j = nlohmann::json::parse(*listen, nullptr, false);
  if (!j.is_object() || !j.contains("http") || !j["http"].is_string() || !j.contains("admin") ||
      !j["admin"].is_string()) {
    return Errorf("%s/listen.json: no http and admin addresses", dir);
  }
  ControlLink c;
  HV_ASSIGN_OR_RETURN(c.http, netip::ParseAddrPort(j["http"].get<std::string>()));
  HV_ASSIGN_OR_RETURN(c.admin, netip::ParseAddrPort(j["admin"].get<std::string>()));
  HV_ASSIGN_OR_RETURN(std::optional<std::string> token, devca::ReadIfExists(dir + "/admin.token"));
  if (!token) return Errorf("%s/admin.token missing", dir);
  // The token is placed as it is in the Authorization header of each admin call, where a trailing
  // newline would end the header line early.
  c.admin_token = *token;
  while (!c.admin_token.empty() && c.admin_token.back() == '\n') c.admin_token.pop_back();
  return c;
}

// Builds everything in the order of need, serves until a signal, then closes. Any step that fails
// returns its error to main, and no listen.json is written by that run. The locals are destroyed
// in reverse order, so the server goes before the Api and the store.
Error Run(Flags f) {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Must come before any thread is started: threads inherit the mask, and a signal left unblocked
  // in one of them could end the process instead of reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Writes to a client that went away are errors, not the end of the server.
  signal(SIGPIPE, SIG_IGN);
  const logger::Logf logf =
      logger::FromLines([](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); });
  // Read first, so that without a devnet-control the start fails before the database, certificate
  // or token are touched.
  HV_ASSIGN_OR_RETURN(ControlLink control, ReadControl(f.control_dir));
  HV_ASSIGN_OR_RETURN(auto store, Store::Open(f.state_dir + "/svc.db"));
  // The certificate names both the host name and the bind address, so clients can connect by
  // either one.
  HV_ASSIGN_OR_RETURN(devca::ServerCert cert,
                      devca::LoadOrCreateServerCert(f.state_dir, {.host_name = f.host_name, .addrs = {f.addr}}));
  HV_ASSIGN_OR_RETURN(tlsconn::KeyPair pair, tlsconn::KeyPair::FromPEM(cert.chain_pem, cert.key_pem));
  HV_ASSIGN_OR_RETURN(std::string token, LoadOrCreateToken(f.state_dir + "/admin.token"));

  // The origin names the TLS port, known once it is bound.
  ServerOptions sopts{.addr = f.addr, .http_port = f.http_port, .tls_port = f.tls_port, .admin_port = f.admin_port,
                      .certificate = std::make_shared<tlsconn::KeyPair>(std::move(pair)), .admin_token = token,
                      .logf = logf};
  if (f.tls_port == 0) {
    HV_ASSIGN_OR_RETURN(auto probe, netio::ListenTCP(netip::AddrPort(f.addr, 0)));
    sopts.tls_port = probe->LocalAddr().ip.port();
    (void)probe->Close();
  }
  if (f.public_url.empty()) {
    f.public_url = sopts.tls_port >= 0
                       ? "https://" + netip::AddrPort(f.addr, static_cast<uint16_t>(sopts.tls_port)).String()
                       : "";
  }
  f.api.origin = f.public_url;
  f.api.logf = logf;
  // Unix seconds; lifetimes such as the ten minutes of an OAuth code are added to this directly.
  f.api.now = [] { return Time::Now().Unix(); };
  f.api.releases_dir = f.state_dir + "/releases";
  Api api(*store, control, f.api);
  HV_ASSIGN_OR_RETURN(auto server, Server::Start(api, control, sopts));

  // An address that is not valid is written as an empty string, so all four keys are present in
  // the file whichever listeners run.
  auto text = [](const netip::AddrPort& a) { return a.IsValid() ? a.String() : std::string(); };
  const nlohmann::json listen = {{"http", text(server->HTTPAddr())},
                                 {"https", text(server->TLSAddr())},
                                 {"admin", text(server->AdminAddr())},
                                 {"origin", f.public_url}};
  // Readable by everyone, unlike admin.token: it holds addresses only. It is written after
  // Server::Start because ports requested as 0 are known only then.
  HV_RETURN_IF_ERROR(atomicfile::WriteFile(f.state_dir + "/listen.json", listen.dump() + "\n", 0644));
  logf("devnet-svc: serving %s", f.public_url);
  int sig = 0;
  // Sleeps here for the whole life of the service; the signal is taken as a return value, so the
  // shutdown below runs as ordinary code and not in a handler.
  sigwait(&sigs, &sig);
  server->Close();
  return Error();
}

}  // namespace
}  // namespace halvern::svc

// A first argument that names a subcommand runs it and ends; anything else, including no argument,
// is parsed as the service's flags. Subcommands get argv shifted by one, so their own name stands
// where a program name would.
int main(int argc, char** argv) {
  halvern::netio::RaiseOpenFileLimit();
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "release-key") return halvern::svc::ReleaseKey(argc - 1, argv + 1);
  if (command == "publish-release") return halvern::svc::PublishReleaseCommand(argc - 1, argv + 1);
  halvern::svc::Flags flags;
  if (std::optional<int> exit = halvern::svc::ParseFlags(argc, argv, flags)) return *exit;
  if (halvern::Error err = halvern::svc::Run(std::move(flags))) {
    std::fprintf(stderr, "devnet-svc: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
