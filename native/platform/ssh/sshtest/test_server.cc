/*
 * Runs a small command interpreter behind an SSH server so that tests can drive sessions and check
 * what they received. Start fills in the handler and handshake the caller left empty, binds the
 * listener and serves it from a task. For each session, TestHandler's watcher task feeds the
 * shared Recorder while Run executes the command and yields the exit status.
 */
#include "platform/ssh/sshtest/test_server.h"

#include <charconv>
#include <string_view>

#include "base/sprintf.h"
#include "net/netio/socket.h"
#include "platform/ssh/sshtest/plaintext.h"
#include "runtime/context.h"

namespace halvern::ssh::sshtest {
namespace {

// All of s must be a number that fits an int: "7" gives 7, while "", "7x" and "99999999999" give
// the fallback.
int ParseInt(std::string_view s, int fallback) {
  int v = fallback;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size() ? v : fallback;
}

int Cat(Session& s) {
  uint8_t buf[32 * 1024];
  while (true) {
    Result<size_t> n = s.Read(buf);
    if (!n.ok()) return Is(n.error(), netio::ErrEOF()) ? 0 : 1;
    if (s.Write(ByteView(buf, *n))) return 1;
  }
}

int Pty(Session& s) {
  if (!s.pty()) {
    (void)s.WriteStderr(std::string_view("no pty\n"));
    return 1;
  }
  const PtyRequest& p = *s.pty();
  std::string line = Sprintf("%s %d %d", p.term, p.size.cols, p.size.rows);
  for (const auto& [op, arg] : p.modes) line += Sprintf(" %d=%d", static_cast<int>(op), arg);
  return s.Write(line + "\n") ? 1 : 0;
}

int Sleep(Session& s, int seconds) {
  // The derived context ends at the timeout or with the session, whichever comes first; the
  // session's own context then tells the two apart.
  auto [ctx, cancel] = WithTimeout(s.context(), std::chrono::seconds(seconds));
  ctx.Done().Recv();
  cancel();
  return s.context().IsDone() ? 1 : 0;
}

int Run(Session& s) {
  if (s.kind() == SessionKind::kShell) return Cat(s);
  const std::string& cmd = s.command();
  // Splits at the first space only, so the argument of "echo a b" is "a b". Without a space,
  // substr(0, npos) takes the whole command as the name.
  const size_t space = cmd.find(' ');
  const std::string_view name = std::string_view(cmd).substr(0, space);
  const std::string_view arg = space == std::string::npos ? "" : std::string_view(cmd).substr(space + 1);
  if (name == "exit") return ParseInt(arg, 1);
  if (name == "echo") return s.Write(std::string(arg) + "\n") ? 1 : 0;
  if (name == "err") return s.WriteStderr(std::string(arg) + "\n") ? 1 : 0;
  if (name == "cat") return Cat(s);
  if (name == "env") {
    for (const auto& [k, v] : s.env()) {
      if (s.Write(k + "=" + v + "\n")) return 1;
    }
    return 0;
  }
  if (name == "pty") return Pty(s);
  if (name == "sleep") return Sleep(s, ParseInt(arg, 0));
  (void)s.WriteStderr("unknown command: " + cmd + "\n");
  return 127;
}

}  // namespace

void Recorder::Signal(std::string name) {
  MutexLock l(mu_);
  signals_.push_back(std::move(name));
}

void Recorder::Window(const WindowSize& size) {
  MutexLock l(mu_);
  windows_.push_back(size);
}

std::vector<std::string> Recorder::Signals() {
  MutexLock l(mu_);
  return signals_;
}

std::vector<WindowSize> Recorder::Windows() {
  MutexLock l(mu_);
  return windows_;
}

SessionHandler TestHandler(std::shared_ptr<Recorder> recorder) {
  return [recorder](Session& s) {
    auto [ctx, cancel] = WithCancel(s.context());
    Result<Task> watcher = TryGo("sshtest-record", [&, ctx = ctx] {
      while (true) {
        WindowSize size;
        std::string sig;
        switch (Select(Recv(s.window_changes(), &size), Recv(s.signals(), &sig), Recv(ctx.Done()))) {
          case 0:
            recorder->Window(size);
            break;
          case 1:
            recorder->Signal(std::move(sig));
            break;
          default:
            return;
        }
      }
    });
    if (!watcher.ok()) return 127;
    const int status = Run(s);
    // The watcher refers to s and to this frame, so it must be joined before the return. Its loop
    // leaves only through ctx.Done(), so Join without cancel could wait forever.
    cancel();
    watcher->Join();
    return status;
  };
}

Result<std::unique_ptr<TestServer>> TestServer::Start(ServerOptions options, bool plaintext) {
  std::unique_ptr<TestServer> t(new TestServer());
  if (!options.handler) options.handler = TestHandler(t->recorder_);
  if (plaintext && !options.handshake) {
    auto authorize = options.authorize;
    options.handshake = [authorize](std::shared_ptr<netio::Conn> conn) {
      return PlaintextServerHandshake(std::move(conn), authorize);
    };
  }
  HV_ASSIGN_OR_RETURN(t->listener_, netio::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0")));
  t->addr_ = t->listener_->LocalAddr().ip;
  t->server_ = std::make_unique<Server>(std::move(options));
  // The task's raw pointer survives the return of t: ownership moves, the object stays where it
  // is.
  TestServer* self = t.get();
  HV_ASSIGN_OR_RETURN(t->serve_, TryGo("sshtest-serve", [self] { (void)self->server_->Serve(*self->listener_); }));
  return t;
}

// The listener closes first so that Serve can return; the task uses server_ and listener_ until
// Join is over.
TestServer::~TestServer() {
  (void)listener_->Close();
  serve_.Join();
  server_->Close();
}

}  // namespace halvern::ssh::sshtest
