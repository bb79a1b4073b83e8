// A file in /dev/shm fetched and stored over SFTP on loopback TCP, with
// chacha20-poly1305@openssh.com and aes128-gcm@openssh.com. Ours: our SFTP
// client on a session of our SSH client, to our SSH server serving our SFTP
// server, all in this process. The reference, in the same run: OpenSSH's
// sftp against Debian's sshd with its sftp-server, started here with a
// temporary configuration and keys and stopped by process id. Each figure is
// the median of the rounds on one warm session. The last line is
// ratio=<the lowest of the four ours/reference> (goal at least 0.7).
// Needs sshd, sftp, sftp-server and ssh-keygen.
//
//   sftp_throughput [--mib N] [--rounds N]

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "net/netio/socket.h"
#include "platform/nstest/nstest.h"
#include "platform/sftp/client.h"
#include "platform/sftp/server.h"
#include "platform/ssh/client.h"
#include "platform/ssh/server.h"
#include "runtime/task.h"
#include "util/cli/cli.h"

namespace {

using namespace halvern;
namespace fs = std::filesystem;

// Absolute paths, each checked for execute permission in main. sshd re-executes itself and refuses
// to run from a relative path, and kSftpServer also goes into the Subsystem line of sshd_config.
constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSftp = "/usr/bin/sftp";
constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";
// Guards against a hang only; a transfer takes about a second.
constexpr int kTransferTimeoutSeconds = 120;

// Each name is handed unchanged to our client and to sftp's -c, so it must be one that both know.
// Two ciphers in two directions give four figures.
const std::vector<std::string> kCiphers = {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com"};

enum class Direction { kDownload, kUpload };
const char* Name(Direction d) { return d == Direction::kDownload ? "download" : "upload"; }

// One warm session of either side: a transfer from the source file to the
// destination file, in either direction.
class Side {
 public:
  virtual ~Side() = default;
  // Must return only once the destination is complete: Measure stops the clock and checks the size
  // right after.
  virtual Error Transfer(Direction d, const std::string& from, const std::string& to) = 0;
};

// MB/s of the median of `rounds` transfers, each checked by its size.
Result<double> Measure(Side& side, Direction d, const std::string& from, const std::string& to, int rounds,
                       uint64_t bytes) {
  std::vector<double> rates;
  for (int i = 0; i < rounds; i++) {
    std::error_code ec;
    // Every round writes to the same path, so a file left by the round before could pass the size
    // check. On the first round there may be nothing to remove, and ec absorbs errors.
    fs::remove(to, ec);
    const auto start = std::chrono::steady_clock::now();
    HV_RETURN_IF_ERROR(side.Transfer(d, from, to));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // On an error file_size returns the largest uintmax_t, so a missing destination fails this
    // comparison too.
    if (fs::file_size(to, ec) != bytes) return Errorf("%s: %s has the wrong size", Name(d), to);
    // Decimal megabytes, not MiB: 256 MiB is 268,435,456 bytes, so a transfer of half a second
    // counts as 536.9 MB/s.
    rates.push_back(static_cast<double>(bytes) / 1e6 / took.count());
  }
  std::sort(rates.begin(), rates.end());
  // Needs at least one round, which the range of --rounds ensures. Three rounds pick index 1, the
  // middle; an even count such as 4 picks index 2, the upper of the two middle rates.
  return rates[rates.size() / 2];
}

constexpr const char* kOurUser = "bench";

// Ours: the SSH server listens on 127.0.0.1 and serves "sftp" subsystems
// with our SFTP server, whose changes stay in `dir`; the client is our SSH
// client with one cipher.
class OurServer {
 public:
  static Result<std::unique_ptr<OurServer>> Start(const std::string& dir) {
    std::unique_ptr<OurServer> s(new OurServer());
    // Port 0 lets the kernel pick a free port, which addr() then reports to the client.
    HV_ASSIGN_OR_RETURN(s->listener_, netio::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0")));
    ssh::ServerOptions o;
    o.authorize = [](const netio::Addr&, const std::string& user) { return user == kOurUser; };
    // dir is captured by copy, since the handler runs for sessions that arrive after Start has
    // returned and its reference parameter may be gone.
    o.handler = [dir](ssh::Session& session) {
      if (session.kind() != ssh::SessionKind::kSubsystem || session.command() != "sftp") return 1;
      const Error err = sftp::Serve(*session.DataStream(), {dir, sftp::WritePolicy::Beneath(dir)});
      return err ? 1 : 0;
    };
    s->server_ = std::make_unique<ssh::Server>(std::move(o));
    // The raw pointer stays valid when the unique_ptr is handed to the caller, because the object
    // itself doesn't move. The destructor joins this task before the members it uses are
    // destroyed.
    s->serve_ = Go("bench-ssh-serve", [p = s.get()] { (void)p->server_->Serve(*p->listener_); });
    return s;
  }
  // The order matters: Join waits for Serve, which runs on the listener, so the listener is closed
  // first. The server is closed only when the task no longer uses it.
  ~OurServer() {
    (void)listener_->Close();
    serve_.Join();
    server_->Close();
  }
  netip::AddrPort addr() const { return listener_->LocalAddr().ip; }

 private:
  OurServer() = default;
  std::shared_ptr<netio::Listener> listener_;
  std::unique_ptr<ssh::Server> server_;
  Task serve_;
};

class OurSide final : public Side {
 public:
  // Dials, opens a session, requests the subsystem and starts the SFTP client on its stream, each
  // step needing the one before. All of it happens before Measure starts its clock, so no figure
  // includes the handshake.
  static Result<std::unique_ptr<OurSide>> Connect(const netip::AddrPort& addr, const std::string& cipher) {
    std::unique_ptr<OurSide> s(new OurSide());
    ssh::ClientHandshakeConfig cfg;
    cfg.user = kOurUser;
    // Our own server on loopback, with keys made for this run.
    cfg.check_host_key = [](const netio::Addr&, ssh::ByteView) { return Error(); };
    // With a single cipher on offer the negotiation can't settle on another one, which would file
    // the figure under the wrong label.
    cfg.algorithms.ciphers = {cipher};
    HV_ASSIGN_OR_RETURN(s->ssh_, ssh::Dial(Background(), addr, cfg));
    HV_ASSIGN_OR_RETURN(s->session_, s->ssh_->NewSession());
    HV_RETURN_IF_ERROR(s->session_->RequestSubsystem("sftp"));
    HV_ASSIGN_OR_RETURN(s->sftp_, sftp::Client::Start(s->session_->DataStream()));
    return s;
  }
  ~OurSide() override {
    // sftp_ is still null when Connect failed before its last step.
    if (sftp_) (void)sftp_->Close();
  }

  Error Transfer(Direction d, const std::string& from, const std::string& to) override {
    return d == Direction::kDownload ? Download(from, to) : Upload(from, to);
  }

 private:
  OurSide() = default;

  Error Download(const std::string& from, const std::string& to) {
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Errorf("open %s failed", to);
    // The macros return from the lambda, not from Download, so the descriptor is closed below on
    // the error paths too.
    Error err = [&]() -> Error {
      HV_ASSIGN_OR_RETURN(std::unique_ptr<sftp::File> f, sftp_->Open(from));
      HV_RETURN_IF_ERROR(f->CopyTo([&](sftp::ByteView b) -> Error {
                            // write may take less than it was given. If 20,000 of 32,768 bytes are
                            // taken, the next pass starts at offset 20,000 with 12,768 left.
                            for (size_t done = 0; done < b.size();) {
                              const ssize_t n = ::write(fd, b.data() + done, b.size() - done);
                              if (n <= 0) return Errorf("write %s failed", to);
                              done += static_cast<size_t>(n);
                            }
                            return Error();
                          })
                             .error());
      return f->Close();
    }();
    ::close(fd);
    return err;
  }

  Error Upload(const std::string& from, const std::string& to) {
    const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Errorf("open %s failed", from);
    Error err = [&]() -> Error {
      HV_ASSIGN_OR_RETURN(std::unique_ptr<sftp::File> f, sftp_->Create(to));
      HV_RETURN_IF_ERROR(f->CopyFrom([&](std::span<uint8_t> buf) -> Result<size_t> {
                            const ssize_t n = ::read(fd, buf.data(), buf.size());
                            if (n < 0) return Errorf("read %s failed", from);
                            // End of file arrives as 0 and is passed on as a success, unlike the
                            // negative result of a failed read.
                            return static_cast<size_t>(n);
                          })
                             .error());
      // Closing the remote file belongs to the timed transfer, and an error from it fails the
      // round.
      return f->Close();
    }();
    ::close(fd);
    return err;
  }

  // Members are destroyed in reverse order, so the SFTP client goes before the session whose
  // stream it uses, and the session before its connection.
  std::unique_ptr<ssh::Client> ssh_;
  std::unique_ptr<ssh::ClientSession> session_;
  std::shared_ptr<sftp::Client> sftp_;
};

// The reference: Debian's sshd on a free loopback port with keys and a
// configuration made in `dir`, and OpenSSH's sftp reading commands from a
// FIFO. Every file lives in `dir`; the caller removes it.
class OpenSshServer {
 public:
  static Result<std::unique_ptr<OpenSshServer>> Start(const std::string& dir) {
    std::unique_ptr<OpenSshServer> s(new OpenSshServer());
    s->dir_ = dir;
    for (const char* key : {"host_key", "user_key"}) {
      HV_RETURN_IF_ERROR(nstest::Run({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", dir + "/" + key}));
    }
    // The public half of user_key is what lets the client log in. copy_file throws if the target
    // exists, so Start works once per directory.
    fs::copy_file(dir + "/user_key.pub", dir + "/authorized_keys");
    HV_ASSIGN_OR_RETURN(s->port_, FreePort());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // sshd reads it. StrictModes is off because sshd would otherwise reject a key file below a
    // directory that others can write to, such as /dev/shm. The client logs in as root with a key,
    // which prohibit-password still permits.
    std::ofstream(dir + "/sshd_config") << Sprintf(
        "Port %d\nListenAddress 127.0.0.1\nHostKey %s/host_key\nAuthorizedKeysFile %s/authorized_keys\n"
        "PidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nSubsystem sftp %s\n",
        s->port_, dir, dir, kSftpServer);
    // The host key is new in each run, so it is accepted unasked and recorded nowhere. BatchMode
    // turns off password and passphrase prompts, which nobody would answer.
    std::ofstream(dir + "/ssh_config") << Sprintf(
        "Host *\n  IdentityFile %s/user_key\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n"
        "  UserKnownHostsFile /dev/null\n  BatchMode yes\n  LogLevel ERROR\n",
        dir);
    // -D keeps sshd in the foreground, so the process held in sshd_ is the daemon itself and not a
    // parent that has already exited.
    HV_ASSIGN_OR_RETURN(s->sshd_, nstest::Process::Start({kSshd, "-D", "-e", "-f", dir + "/sshd_config"},
                                                         {.stdout_path = dir + "/sshd.log"}));
    HV_RETURN_IF_ERROR(s->WaitListening());
    return s;
  }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string Log() const {
    std::ifstream in(dir_ + "/sshd.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  OpenSshServer() = default;

  // Listens on port 0 to learn a free port, then closes the listener so that sshd can bind the
  // same number. The port must be known before sshd_config is written.
  static Result<int> FreePort() {
    HV_ASSIGN_OR_RETURN(auto ln, netio::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0")));
    const int port = ln->LocalAddr().ip.port();
    (void)ln->Close();
    return port;
  }
  Error WaitListening() {
    const auto to = *netip::ParseAddrPort(Sprintf("127.0.0.1:%d", port_));
    // Up to 200 attempts with 50 ms between them, so about 10 seconds before giving up with sshd's
    // log in the error.
    for (int i = 0; i < 200; i++) {
      if (auto c = netio::DialTCP(Background(), to); c.ok()) {
        (void)(*c)->Close();
        return Error();
      }
      ::usleep(50 * 1000);
    }
    return Error::New("sshd never listened:\n" + Log());
  }

  std::string dir_;
  int port_ = 0;
  nstest::Process sshd_;
};

class OpenSshSide final : public Side {
 public:
  static Result<std::unique_ptr<OpenSshSide>> Connect(const OpenSshServer& srv, const std::string& cipher) {
    std::unique_ptr<OpenSshSide> s(new OpenSshSide());
    const std::string in = srv.dir() + "/sftp.in", out = srv.dir() + "/sftp.out";
    for (const std::string& fifo : {in, out}) {
      // Connect runs once per cipher in the same directory, and mkfifo fails on a path that
      // exists.
      fs::remove(fifo);
      if (::mkfifo(fifo.c_str(), 0600) != 0) return Errorf("mkfifo %s failed", fifo);
    }
    // Read and write opens, so that neither side waits for the other.
    s->in_ = ::open(in.c_str(), O_RDWR | O_CLOEXEC);
    // O_CLOEXEC matters here: if sftp inherited in_, it would hold a write end of its own input
    // and never see the end of file that the destructor relies on.
    s->out_ = ::open(out.c_str(), O_RDWR | O_CLOEXEC);
    if (s->in_ < 0 || s->out_ < 0) return Error::New("opening the FIFOs failed");
    HV_ASSIGN_OR_RETURN(s->sftp_,
                        nstest::Process::Start({kSftp, "-F", srv.dir() + "/ssh_config", "-b", "-", "-c", cipher, "-P",
                                                std::to_string(srv.port()), "root@127.0.0.1"},
                                               {.stdin_path = in, .stdout_path = out}));
    // The session is up once the first command is answered.
    HV_RETURN_IF_ERROR(s->Command(""));
    return s;
  }
  ~OpenSshSide() override {
    // out_ stays open until sftp has been waited for, so its last output still has a reader. The
    // checks cover a Connect that failed partway.
    if (in_ >= 0) ::close(in_);  // sftp ends at the end of its commands
    if (sftp_.pid() > 0) (void)sftp_.Wait(10);
    if (out_ >= 0) ::close(out_);
  }

  Error Transfer(Direction d, const std::string& from, const std::string& to) override {
    // sftp splits its command line at spaces and nothing is quoted here, so the paths must not
    // contain any.
    return Command(Sprintf("%s %s %s", d == Direction::kDownload ? "get" : "put", from, to));
  }

 private:
  OpenSshSide() = default;

  // Sends the command, then "pwd", and waits for pwd's answer: sftp runs its
  // commands in order and stops at the first that fails.
  Error Command(const std::string& cmd) {
    const std::string line = (cmd.empty() ? "" : cmd + "\n") + "pwd\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return Error::New("writing to sftp failed");
    }
    // Matches the answer's text and not "pwd", because in batch mode sftp echoes the commands it
    // reads.
    const std::string done = "Remote working directory:";
    for (;;) {
      // The whole buffer is searched after each read, since the marker may arrive in two parts,
      // such as "Remote wor" and "king directory: /root".
      const size_t at = seen_.find(done);
      if (at != std::string::npos) {
        const size_t end = seen_.find('\n', at);
        if (end != std::string::npos) {
          // Dropping everything through the answer's line keeps the next command from taking this
          // answer for its own.
          seen_.erase(0, end + 1);
          return Error();
        }
      }
      pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
      // The limit applies to each wait for output, so it starts anew whenever sftp prints
      // something.
      if (::poll(&p, 1, kTransferTimeoutSeconds * 1000) != 1) return Errorf("sftp did not finish: %s\n%s", cmd, seen_);
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return Errorf("sftp ended: %s\n%s", cmd, seen_);
      seen_.append(buf, static_cast<size_t>(n));
    }
  }

  int in_ = -1, out_ = -1;
  std::string seen_;
  nstest::Process sftp_;
};

// Missing programs are no failure, so the exit status is 0, while Fail returns 1. Both end with
// ratio=nan, so a reader of the last line still finds a ratio.
int Skip(const std::string& why) {
  std::printf("sftp_throughput skipped: %s\nratio=nan\n", why.c_str());
  return 0;
}

int Fail(const std::string& why) {
  std::printf("sftp_throughput: %s\nratio=nan\n", why.c_str());
  return 1;
}

Error WriteRandomFile(const std::string& path, uint64_t bytes) {
  return nstest::Run({"/usr/bin/head", "-c", std::to_string(bytes), "/dev/urandom"}, nullptr,
                     {.stdout_path = path});
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = 256;
  int rounds = 3;
  cli::Parser p("sftp_throughput", "Our SFTP over our SSH against OpenSSH's, both ways, on loopback.");
  // The upper limit is 16,384 MiB, or 16 GiB. Up to three files of this size exist in /dev/shm at
  // once (local, remote and copy), so the default of 256 takes 768 MiB of memory.
  p.Int("--mib", "N", "the file's size in MiB", &mib, 1, int64_t{1} << 14);
  p.Int("--rounds", "N", "transfers per figure; the median counts", &rounds, 1, 99);
  if (std::optional<int> exit = p.Parse(argc, argv)) return *exit;
  for (const char* prog : {kSshd, kSftp, kSftpServer, kKeygen}) {
    if (::access(prog, X_OK) != 0) return Skip(std::string(prog) + " is missing");
  }
  const uint64_t bytes = static_cast<uint64_t>(mib) << 20;
  const std::string dir = "/dev/shm/sftp_throughput." + std::to_string(::getpid());
  fs::create_directories(dir);
  // Declared before the servers and sides, so it is destroyed after them and the directory
  // outlives everything that uses it. The error_code overload keeps the destructor from throwing
  // on a failed removal.
  struct Cleanup {
    std::string d;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};
  const std::string local = dir + "/local", remote = dir + "/remote", copy = dir + "/copy";
  if (Error err = WriteRandomFile(local, bytes)) return Fail(err.Message());
  if (Error err = WriteRandomFile(remote, bytes)) return Fail(err.Message());

  auto reference = OpenSshServer::Start(dir);
  if (!reference.ok()) return Fail(reference.error().Message());
  auto ours = OurServer::Start(dir);
  if (!ours.ok()) return Fail(ours.error().Message());

  struct Figure {
    std::string label;
    double ours = 0, reference = 0;
  };
  std::vector<Figure> figures;
  // Both sides live for one pass of this loop, so the sftp of one cipher has been shut down before
  // Connect replaces its FIFOs for the next.
  for (const std::string& cipher : kCiphers) {
    auto our_side = OurSide::Connect((*ours)->addr(), cipher);
    if (!our_side.ok()) return Fail("ours, " + cipher + ": " + our_side.error().Message());
    auto ref_side = OpenSshSide::Connect(**reference, cipher);
    if (!ref_side.ok()) return Fail("OpenSSH, " + cipher + ": " + ref_side.error().Message() + (*reference)->Log());
    for (Direction d : {Direction::kDownload, Direction::kUpload}) {
      const std::string from = d == Direction::kDownload ? remote : local;
      Figure f{.label = Sprintf("%-8s %s", Name(d), cipher)};
      // The two sides are measured one after the other, never at the same time, so they don't
      // compete for the processor.
      Result<double> r = Measure(**ref_side, d, from, copy, rounds, bytes);
      if (!r.ok()) return Fail("OpenSSH " + f.label + ": " + r.error().Message());
      Result<double> o = Measure(**our_side, d, from, copy, rounds, bytes);
      if (!o.ok()) return Fail("ours " + f.label + ": " + o.error().Message());
      f.reference = *r;
      f.ours = *o;
      std::printf("OpenSSH  %s: %7.1f MB/s\n", f.label.c_str(), f.reference);
      std::printf("ours     %s: %7.1f MB/s (%.3f of OpenSSH)\n", f.label.c_str(), f.ours, f.ours / f.reference);
      std::fflush(stdout);
      figures.push_back(f);
    }
  }
  // front() is valid because every failure above returns, so all four figures are present. Ratios
  // of 1.1, 0.9, 0.8 and 1.3 would print ratio=0.800.
  double lowest = figures.front().ours / figures.front().reference;
  for (const Figure& f : figures) lowest = std::min(lowest, f.ours / f.reference);
  std::printf("ratio=%.3f\n", lowest);
  return 0;
}
