// libssh against us, in this process over loopback TCP: our client against a
// libssh server (with an Ed25519 and with an RSA host key), and libssh's
// client against the test server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/sprintf.h"
#include "net/netio/socket.h"
#include "platform/ssh/client.h"
#include "platform/ssh/handshake_test_util.h"
#include "platform/ssh/sshtest/test_server.h"
#include "runtime/task.h"

namespace halvern::ssh {
namespace {

// A libssh server for one connection at a time. Its sessions answer:
//   "report"  writes "env NAME=VALUE ..." and "pty TERM COLS ROWS" lines,
//             then exits with 5
//   "wait"    writes "window COLS ROWS" for each window change and
//             "signal NAME" for the first signal, then exits with 3
class LibsshServer {
 public:
  // Each step runs only if `ok_` still holds, so one failure skips the later ones that depend on
  // it and the test sees it through ok().
  explicit LibsshServer(ssh_keytypes_e key_type) {
    ssh_key key = nullptr;
    // The size argument matters for RSA; Ed25519 keys have a fixed size, so it gets 0.
    ok_ = ssh_pki_generate(key_type, key_type == SSH_KEYTYPE_RSA ? 2048 : 0, &key) == SSH_OK;
    bind_ = ssh_bind_new();
    // The bind takes over the key and frees it in ssh_bind_free, which is why there is no
    // ssh_key_free here.
    ok_ = ok_ && ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key) == SSH_OK;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then writes the
    // real port back into `a` for addr() to report.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ok_ = ok_ && bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_fd_, 4) == 0 &&
          getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    // Started last, because the thread uses `bind_` and `listen_fd_` as soon as it runs.
    if (ok_) task_ = Go("libssh-server", [this] { Serve(); });
  }

  ~LibsshServer() {
    // The order matters. The flag ends a session that is being polled, and the shutdown wakes a
    // thread blocked in accept4. Only after the join can the descriptor be closed and the bind
    // freed, since Serve uses both.
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    task_.Join();
    close(listen_fd_);
    ssh_bind_free(bind_);
  }

  bool ok() const { return ok_; }
  netip::AddrPort addr() const { return netip::MustParseAddrPort(Sprintf("127.0.0.1:%d", port_)); }

 private:
  // What one session asked for, filled by libssh's callbacks.
  struct Session {
    ssh_channel channel = nullptr;
    std::vector<std::string> env;
    std::string pty;
    std::string command;
    std::vector<std::string> out;  // lines to write
    std::string signal;
    bool closed = false;
  };

  void Serve() {
    while (!stop_) {
      // Accepting here and handing the descriptor to libssh keeps the wait on our own socket,
      // where the destructor's shutdown can end it. Any accept error ends the server.
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ssh_session s = ssh_new();
      if (ssh_bind_accept_fd(bind_, s, fd) == SSH_OK) ServeSession(s);
      ssh_disconnect(s);
      ssh_free(s);
    }
  }

  void ServeSession(ssh_session s) {
    Session sess;
    // libssh keeps the address of a callback structure, not a copy, so `ccb`, `scb` and what their
    // userdata points at are locals that stay in place throughout the polling below.
    ssh_channel_callbacks_struct ccb{};
    ccb.userdata = &sess;
    ccb.channel_env_request_function = [](ssh_session, ssh_channel, const char* name, const char* value, void* u) {
      // Returning 0 accepts the request; libssh then sends the success reply if the client wanted
      // one.
      static_cast<Session*>(u)->env.push_back(std::string(name) + "=" + value);
      return 0;
    };
    ccb.channel_pty_request_function = [](ssh_session, ssh_channel, const char* term, int w, int h, int, int,
                                          void* u) {
      static_cast<Session*>(u)->pty = Sprintf("%s %d %d", term, w, h);
      return 0;
    };
    ccb.channel_exec_request_function = [](ssh_session, ssh_channel, const char* command, void* u) {
      static_cast<Session*>(u)->command = command;
      return 0;
    };
    ccb.channel_pty_window_change_function = [](ssh_session, ssh_channel, int w, int h, int, int, void* u) {
      // Only queued here; Act writes it after the poll returns, and not before a command has
      // arrived.
      static_cast<Session*>(u)->out.push_back(Sprintf("window %d %d\n", w, h));
      return 0;
    };
    ccb.channel_signal_function = [](ssh_session, ssh_channel, const char* sig, void* u) {
      static_cast<Session*>(u)->signal = sig;
    };
    ccb.channel_close_function = [](ssh_session, ssh_channel, void* u) { static_cast<Session*>(u)->closed = true; };
    // Records the structure's size, which libssh uses to tell which members are present.
    ssh_callbacks_init(&ccb);

    // A callback gets a single userdata pointer, but opening a channel needs both the session
    // record and the channel callbacks to attach.
    struct Ctx {
      Session* sess;
      ssh_channel_callbacks cb;
    } ctx{&sess, &ccb};
    ssh_server_callbacks_struct scb{};
    scb.userdata = &ctx;
    scb.auth_none_function = [](ssh_session, const char*, void*) { return int{SSH_AUTH_SUCCESS}; };
    scb.channel_open_request_session_function = [](ssh_session session, void* u) -> ssh_channel {
      auto* c = static_cast<Ctx*>(u);
      // One session channel per connection: a null return refuses any further open, as `sess` can
      // describe only one.
      if (c->sess->channel != nullptr) return nullptr;
      c->sess->channel = ssh_channel_new(session);
      ssh_set_channel_callbacks(c->sess->channel, c->cb);
      return c->sess->channel;
    };
    ssh_callbacks_init(&scb);
    ssh_set_server_callbacks(s, &scb);
    ssh_set_auth_methods(s, SSH_AUTH_METHOD_NONE);
    // The server callbacks are installed before the key exchange so that they are in place for the
    // authentication and channel requests that follow it.
    if (ssh_handle_key_exchange(s) != SSH_OK) return;

    ssh_event ev = ssh_event_new();
    ssh_event_add_session(ev, s);
    bool done = false;
    // Each poll waits up to 10 ms, so 3000 of them bound the idle waiting at about 30 seconds, and
    // `stop_` is noticed within about one poll.
    for (int polls = 0; !stop_ && !done && polls < 3000; ++polls) {
      if (ssh_event_dopoll(ev, 10) == SSH_ERROR) break;
      done = Act(sess);
    }
    ssh_event_remove_session(ev, s);
    ssh_event_free(ev);
  }

  // Answers what arrived; true once the session is over.
  static bool Act(Session& sess) {
    if (sess.closed) return true;
    // Environment and pty requests come before the command, so waiting for the command means a
    // report has all of them.
    if (sess.channel == nullptr || sess.command.empty()) return false;
    // Window lines go out before the signal line below, even when both arrived during the same
    // poll.
    for (const std::string& line : sess.out) ssh_channel_write(sess.channel, line.data(), line.size());
    sess.out.clear();
    // A negative status means the command is still running. Any command other than "report" takes
    // the "wait" path and stays at -1 until a signal name is recorded.
    int status = -1;
    if (sess.command == "report") {
      std::string line = "env";
      for (const std::string& e : sess.env) line += " " + e;
      line += "\npty " + sess.pty + "\n";
      ssh_channel_write(sess.channel, line.data(), line.size());
      status = 5;
    } else if (!sess.signal.empty()) {
      const std::string line = "signal " + sess.signal + "\n";
      ssh_channel_write(sess.channel, line.data(), line.size());
      status = 3;
    }
    if (status < 0) return false;
    ssh_channel_request_send_exit_status(sess.channel, status);
    ssh_channel_send_eof(sess.channel);
    ssh_channel_close(sess.channel);
    // An empty command makes later calls stop at the check above, so the answer and exit status
    // are sent once.
    sess.command.clear();
    return false;  // until the client's CLOSE
  }

  bool ok_ = false;
  ssh_bind bind_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  Task task_;
};

// Reads until Read reports an error, which is also how the end of the stream shows up here. A
// broken connection therefore looks like a short result, and the callers go on to check Wait().
std::string ReadAllOf(ClientSession& s) {
  std::string out;
  uint8_t buf[4096];
  while (true) {
    Result<size_t> n = s.Read(buf);
    if (!n.ok()) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

class LibsshServerTest : public testing::TestWithParam<ssh_keytypes_e> {};

INSTANTIATE_TEST_SUITE_P(HostKeys, LibsshServerTest, testing::Values(SSH_KEYTYPE_ED25519, SSH_KEYTYPE_RSA),
                         [](const testing::TestParamInfo<ssh_keytypes_e>& p) {
                           return p.param == SSH_KEYTYPE_RSA ? "Rsa" : "Ed25519";
                         });

TEST_P(LibsshServerTest, OurClientRunsSessions) {
  LibsshServer server(GetParam());
  ASSERT_TRUE(server.ok());
  // EXPECT is used inside because ASSERT returns void and this lambda returns a pointer; callers
  // assert on the null instead.
  auto connect = [&] {
    Result<std::shared_ptr<netio::Conn>> conn = netio::DialTCP(Background(), server.addr());
    EXPECT_TRUE(conn.ok());
    Result<std::unique_ptr<Client>> c = NewClient(*conn, TestClientConfig());
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  };

  {
    // The server handles one connection at a time, so this client lives in its own block and is
    // gone before the next one connects.
    auto c = connect();
    ASSERT_TRUE(c);
    // A request the server does not know must come back as an answered refusal: the call itself
    // succeeds while the reply's `ok` is false.
    Result<GlobalReply> r = c->SendRequest("velmora-terminal-v1@velmora", true);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_FALSE(r->ok);

    auto s = *c->NewSession();
    // An Error is true when it holds a failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(s->Setenv("A", "1"));
    ASSERT_FALSE(s->Setenv("B", "2"));
    ASSERT_FALSE(s->RequestPty(PtyRequest{.term = "xterm-256color", .size = {.cols = 80, .rows = 24}}));
    ASSERT_FALSE(s->Start("report"));
    EXPECT_EQ(ReadAllOf(*s), "env A=1 B=2\npty xterm-256color 80 24\n");
    Result<uint32_t> status = s->Wait();
    ASSERT_TRUE(status.ok()) << status.error().Message();
    EXPECT_EQ(*status, 5u);
  }
  {
    auto c = connect();
    ASSERT_TRUE(c);
    auto s = *c->NewSession();
    ASSERT_FALSE(s->Start("wait"));
    ASSERT_FALSE(s->WindowChange({.cols = 100, .rows = 30}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the window change is answered first
    ASSERT_FALSE(s->Signal("INT"));
    EXPECT_EQ(ReadAllOf(*s), "window 100 30\nsignal INT\n");
    Result<uint32_t> status = s->Wait();
    ASSERT_TRUE(status.ok()) << status.error().Message();
    EXPECT_EQ(*status, 3u);
  }
}

// Polls until cond holds; the bound only guards against a hang.
template <typename F>
bool Within30s(F cond) {
  // The steady clock keeps the bound right if the wall clock is changed during the wait.
  const auto start = std::chrono::steady_clock::now();
  while (!cond()) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(LibsshClientTest, SignalAndWindowChangeArrive) {
  ServerOptions opts;
  opts.host_keys = TestHostKeys();
  auto srv = *sshtest::TestServer::Start(std::move(opts), false);

  ssh_session s = ssh_new();
  const int port = srv->addr().port();
  // libssh takes these options by pointer, so the values need variables of type int.
  const int verbosity = SSH_LOG_NOLOG;
  const int no = 0;
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, "velmora");
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  // Keeps ssh_connect from reading the machine's ssh configuration files, which could change the
  // result from host to host.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ASSERT_EQ(ssh_connect(s), SSH_OK) << ssh_get_error(s);
  ASSERT_EQ(ssh_userauth_none(s, nullptr), SSH_AUTH_SUCCESS) << ssh_get_error(s);

  ssh_channel exit_ch = ssh_channel_new(s);
  ASSERT_EQ(ssh_channel_open_session(exit_ch), SSH_OK) << ssh_get_error(s);
  ASSERT_EQ(ssh_channel_request_exec(exit_ch, "exit 7"), SSH_OK) << ssh_get_error(s);
  char buf[256];
  // Drains the output until end of file (0) or an error (negative) before asking for the exit
  // status.
  while (ssh_channel_read(exit_ch, buf, sizeof buf, 0) > 0) {
  }
  EXPECT_EQ(ssh_channel_get_exit_status(exit_ch), 7);
  ssh_channel_close(exit_ch);
  ssh_channel_free(exit_ch);

  ssh_channel ch = ssh_channel_new(s);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK) << ssh_get_error(s);
  ASSERT_EQ(ssh_channel_request_pty_size(ch, "xterm", 80, 24), SSH_OK) << ssh_get_error(s);
  // A long-running command keeps the channel open while the window change and the signal arrive.
  ASSERT_EQ(ssh_channel_request_exec(ch, "sleep 600"), SSH_OK) << ssh_get_error(s);
  // Differs from the 80 by 24 of the pty request, so the size checked below can only come from
  // this change.
  ASSERT_EQ(ssh_channel_change_pty_size(ch, 100, 30), SSH_OK) << ssh_get_error(s);
  ASSERT_EQ(ssh_channel_request_send_signal(ch, "TERM"), SSH_OK) << ssh_get_error(s);
  // libssh may keep a request that wants no reply in its output buffer.
  ASSERT_EQ(ssh_blocking_flush(s, 30000), SSH_OK) << ssh_get_error(s);
  // Neither request asks for a reply, so a successful send does not show that the server has
  // handled it; the recorder has to be polled.
  EXPECT_TRUE(Within30s([&] { return !srv->recorder().Signals().empty() && !srv->recorder().Windows().empty(); }))
      << srv->recorder().Signals().size() << " signals, " << srv->recorder().Windows().size() << " window changes";
  EXPECT_EQ(srv->recorder().Signals(), std::vector<std::string>{"TERM"});
  // Exactly one entry also shows that the initial pty size is not recorded as a change. ASSERT,
  // because the lines below index the first entry.
  ASSERT_EQ(srv->recorder().Windows().size(), 1u);
  EXPECT_EQ(srv->recorder().Windows()[0].cols, 100u);
  EXPECT_EQ(srv->recorder().Windows()[0].rows, 30u);
  ssh_channel_close(ch);
  ssh_channel_free(ch);
  ssh_disconnect(s);
  ssh_free(s);
}

}  // namespace
}  // namespace halvern::ssh
