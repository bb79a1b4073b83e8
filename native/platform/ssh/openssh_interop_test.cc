// OpenSSH's ssh client against our server handshake, over loopback TCP. The
// session on top is the smallest that lets ssh finish: one "session" channel
// whose "exec" either exits with the status "exit N" names or, for "cat",
// echoes its input back until EOF.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/netio/socket.h"
#include "platform/nstest/nstest.h"
#include "platform/ssh/handshake.h"
#include "platform/ssh/handshake_test_util.h"
#include "platform/ssh/sshtest/test_server.h"
#include "platform/ssh/transport.h"

namespace halvern::ssh {
namespace {

// The client's one channel has this number on our side; the number the client chose is kept in
// peer_.
constexpr uint32_t kOurChannel = 0;

// Serves one channel of one connection; returns when it closes.
class MinimalSession {
 public:
  explicit MinimalSession(Transport& t) : t_(t) {}

  // Runs until the client's CLOSE sets closed_, or a read, write or handler fails. Sending our own
  // CLOSE does not end the loop, so the client's answer is still read.
  Error Run() {
    while (!closed_) {
      HV_ASSIGN_OR_RETURN(Bytes msg, t_.ReadPacket());
      // The reader starts after the message number and points into msg, which lives until the end
      // of this pass.
      Reader r(ByteView(msg).subspan(1));
      HV_RETURN_IF_ERROR(Handle(msg[0], r));
    }
    return Error();
  }

 private:
  Error Handle(uint8_t type, Reader& r) {
    switch (type) {
      case kMsgGlobalRequest: {
        (void)r.Text();
        // A reply goes out only when asked for; the client would take an unrequested one as the
        // answer to something else.
        if (r.Bool().value_or(false)) return t_.WritePacket(Writer(kMsgRequestFailure).bytes());
        return Error();
      }
      case kMsgChannelOpen: {
        (void)r.Text();
        // The client's channel number, which every later channel message must carry as its
        // recipient.
        peer_ = r.Uint32().value_or(0);
        peer_window_ = r.Uint32().value_or(0);
        // Capped at our own packet limit, so a client that allows more does not make Flush build
        // larger packets.
        peer_max_ = std::min<uint32_t>(r.Uint32().value_or(0), kChannelMaxPacket);
        return t_.WritePacket(Writer(kMsgChannelOpenConfirmation)
                                  .Uint32(peer_)
                                  .Uint32(kOurChannel)
                                  .Uint32(kChannelWindow)
                                  .Uint32(kChannelMaxPacket)
                                  .bytes());
      }
      case kMsgChannelRequest:
        return OnRequest(r);
      case kMsgChannelData: {
        (void)r.Uint32();
        ByteView data = r.String().value_or(ByteView());
        // Copied, because `data` points into the packet that Run drops after this call, while the
        // echo may have to wait for window.
        pending_.insert(pending_.end(), data.begin(), data.end());
        return Flush();
      }
      case kMsgChannelWindowAdjust:
        (void)r.Uint32();
        // Adds to what is left of the window, then resumes an echo that had stopped at zero.
        peer_window_ += r.Uint32().value_or(0);
        return Flush();
      case kMsgChannelEof:
        // Only noted here: Flush ends the session once the pending bytes have gone out, which may
        // take further window adjustments.
        eof_ = true;
        return Flush();
      case kMsgChannelClose:
        closed_ = true;
        return Error();
      default:
        return Error();
    }
  }

  Error OnRequest(Reader& r) {
    (void)r.Uint32();
    const std::string type = r.Text().value_or("");
    const bool want_reply = r.Bool().value_or(false);
    // Other requests are refused without ending the session, so the client can still send its
    // "exec".
    if (type != "exec") {
      return want_reply ? t_.WritePacket(Writer(kMsgChannelFailure).Uint32(peer_).bytes()) : Error();
    }
    const std::string command = r.Text().value_or("");
    // Sent before Flush, which for "exit N" sends the status and CLOSE at once; no reply may
    // follow CLOSE.
    if (want_reply) HV_RETURN_IF_ERROR(t_.WritePacket(Writer(kMsgChannelSuccess).Uint32(peer_).bytes()));
    // Leaves eof_ unset, so the session stays open and echoes until the client sends EOF.
    if (command == "cat") return Error();
    // A prefix test: "exit 7" leaves "7" after five characters, so status_ becomes 7. A command
    // without the prefix keeps status 0.
    if (command.rfind("exit ", 0) == 0) status_ = static_cast<uint32_t>(std::stoul(command.substr(5)));
    // The command reads no input, so its end is taken as reached and Flush can finish right away.
    eof_ = true;
    return Flush();
  }

  // Echoes what the peer's window allows; reopens ours by what left.
  Error Flush() {
    while (!pending_.empty() && peer_window_ > 0) {
      // The smallest of the three limits wins. With 100 bytes pending, a window of 40 and a packet
      // limit of 30, the loop sends 30, then 10, and keeps 60 for the next adjustment.
      const size_t n = std::min<size_t>({pending_.size(), peer_window_, peer_max_});
      HV_RETURN_IF_ERROR(t_.WritePacket(
          Writer(kMsgChannelData).Uint32(peer_).String(ByteView(pending_).first(n)).bytes()));
      // The client gets its credit back only for bytes already echoed, so one that keeps to its
      // window cannot make pending_ grow past kChannelWindow.
      HV_RETURN_IF_ERROR(t_.WritePacket(
          Writer(kMsgChannelWindowAdjust).Uint32(peer_).Uint32(static_cast<uint32_t>(n)).bytes()));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
      peer_window_ -= static_cast<uint32_t>(n);
    }
    // Flush runs again on late window adjustments and on EOF, so finished_ keeps the closing
    // messages from going out twice.
    if (!eof_ || !pending_.empty() || finished_) return Error();
    finished_ = true;
    // The order matters: the exit status has to go before CLOSE, after which nothing may be sent
    // on the channel.
    HV_RETURN_IF_ERROR(t_.WritePacket(Writer(kMsgChannelEof).Uint32(peer_).bytes()));
    HV_RETURN_IF_ERROR(t_.WritePacket(
        Writer(kMsgChannelRequest).Uint32(peer_).String("exit-status").Bool(false).Uint32(status_).bytes()));
    return t_.WritePacket(Writer(kMsgChannelClose).Uint32(peer_).bytes());
  }

  Transport& t_;
  uint32_t peer_ = 0;
  uint32_t peer_window_ = 0;
  uint32_t peer_max_ = kChannelMaxPacket;
  uint32_t status_ = 0;
  Bytes pending_;
  bool eof_ = false;
  bool finished_ = false;
  bool closed_ = false;
};

// Our server on 127.0.0.1, one connection at a time.
class TestServer {
 public:
  explicit TestServer(ServerHandshakeConfig cfg) : cfg_(std::move(cfg)) {
    // Port 0 lets the system pick a free port, which port() then reports. Listening starts before
    // the constructor returns, so a client started next can connect even if Serve has not reached
    // Accept.
    listener_ = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    // Started in the constructor's body, when mu_ and served_cv_, declared after task_, already
    // exist for Serve to use.
    task_ = Go("ssh-interop-srv", [this] { Serve(); });
  }
  ~TestServer() {
    (void)listener_->Close();
    // Joins only after the close, which makes a waiting Accept fail and Serve return; the other
    // way round it would wait forever.
    task_.Join();
  }
  uint16_t port() const { return listener_->LocalAddr().ip.port(); }
  // Waits until `n` connections have ended; ssh may exit before our side
  // has finished with its connection.
  void WaitServed(int n) {
    MutexLock l(mu_);
    served_cv_.Wait(mu_, [&]() HV_REQUIRES(mu_) { return served_ >= n; });
  }
  uint64_t last_exchanges() {
    MutexLock l(mu_);
    return exchanges_;
  }
  std::string last_error() {
    MutexLock l(mu_);
    return last_error_;
  }

 private:
  // Takes the next connection only when the current one has ended, so the recorded results belong
  // to the latest one.
  void Serve() {
    while (true) {
      Result<std::shared_ptr<netio::Conn>> conn = listener_->Accept();
      if (!conn.ok()) return;
      Result<ServerSession> s = ServerHandshake(*conn, cfg_);
      // MinimalSession needs the Transport itself, not the interface the handshake returns. A
      // failed handshake skips the session and its error is recorded instead.
      Error err = s.ok() ? MinimalSession(dynamic_cast<Transport&>(*s->packets)).Run() : s.error();
      // Taken only after the session is over, so the accessors do not block while it runs.
      MutexLock l(mu_);
      // After a failed handshake there is no transport to ask, and the count of the connection
      // before stays.
      if (s.ok()) exchanges_ = dynamic_cast<Transport&>(*s->packets).exchanges();
      last_error_ = err ? err.Message() : "";
      ++served_;
      served_cv_.SignalAll();
    }
  }

  const ServerHandshakeConfig cfg_;
  std::shared_ptr<netio::Listener> listener_;
  Task task_;
  Mutex mu_;
  CondVar served_cv_;
  int served_ HV_GUARDED_BY(mu_) = 0;
  uint64_t exchanges_ HV_GUARDED_BY(mu_) = 0;
  std::string last_error_ HV_GUARDED_BY(mu_);
};

// Makes ssh independent of the machine it runs on: "-F none" skips the configuration files, the
// host key options accept our test keys without remembering them, and BatchMode stops it from
// waiting at a prompt.
std::vector<std::string> SshArgv(uint16_t port, const std::vector<std::string>& options, const std::string& command) {
  std::vector<std::string> argv = {"ssh", "-F", "none", "-p", std::to_string(port), "-o", "StrictHostKeyChecking=no",
                                   "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
                                   "LogLevel=ERROR"};
  // Options must come before the destination, since ssh takes what follows it as the remote
  // command.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("velmora@127.0.0.1");
  argv.push_back(command);
  return argv;
}

class OpensshTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "OpenSSH's ssh is not installed";
  }
};

struct Offer {
  std::string cipher, mac, host_key;
};

// Every cipher (the CTR ones with each MAC) with every host key algorithm:
// ssh authenticates with "none" and the exit status comes through.
TEST_F(OpensshTest, EachCipherAndHostKey) {
  // One server takes all 33 connections: 3 host key algorithms times 3 ciphers without a MAC plus
  // 2 CTR ciphers with 4 MACs each.
  TestServer server(TestServerConfig());
  std::vector<Offer> offers;
  for (std::string_view hk : {kHostKeyRsaSha256, kHostKeyRsaSha512, kHostKeyEd25519}) {
    for (std::string_view c : {kCipherChacha20Poly1305, kCipherAes128Gcm, kCipherAes256Gcm}) {
      // These ciphers authenticate their own packets, so the MAC stays empty and "-m" is left out
      // below.
      offers.push_back({std::string(c), "", std::string(hk)});
    }
    for (std::string_view c : {kCipherAes128Ctr, kCipherAes256Ctr}) {
      for (std::string_view m : {kMacHmacSha256Etm, kMacHmacSha512Etm, kMacHmacSha256, kMacHmacSha512}) {
        offers.push_back({std::string(c), std::string(m), std::string(hk)});
      }
    }
  }
  for (const Offer& o : offers) {
    // ssh offers just this cipher and host key algorithm, so the handshake either settles on them
    // or fails.
    std::vector<std::string> options = {"-c", o.cipher, "-o", "HostKeyAlgorithms=" + o.host_key};
    if (!o.mac.empty()) options.insert(options.end(), {"-m", o.mac});
    Result<nstest::Process> ssh = nstest::Process::Start(SshArgv(server.port(), options, "exit 7"));
    ASSERT_TRUE(ssh.ok()) << ssh.error().Message();
    // 7 can only have come through the channel: a session that lost the status would give 0, and
    // ssh reports its own failures as 255.
    EXPECT_EQ(ssh->Wait(30), 7) << o.cipher << " " << o.mac << " " << o.host_key << ": " << server.last_error();
  }
}

std::string WriteRandomFile(const std::string& name, size_t size) {
  // The process id keeps test runs that share a temporary directory from overwriting each other's
  // files.
  std::string path = testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
  Bytes data(size);
  randombytes_buf(data.data(), data.size());
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before ssh opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(size));
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 16 MiB each way through cat, re-keyed every MiB: by ssh's RekeyLimit, then
// by our own lowered volume limit.
TEST_F(OpensshTest, RekeyUnderLoad) {
  const std::string input = WriteRandomFile("ssh-rekey-in", 16 << 20);
  const std::string output = input + ".out";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    uint64_t our_limit;
  };
  // One side triggers the re-keying in each case: 1 GiB is far above the 16 MiB sent each way, so
  // our limit stays out of the first, and the second sets no RekeyLimit.
  const Case cases[] = {
      {"ssh's RekeyLimit", {"-o", "RekeyLimit=1M"}, uint64_t{1} << 30},
      {"our limit", {}, uint64_t{1} << 20},
  };
  for (const Case& c : cases) {
    ServerHandshakeConfig cfg = TestServerConfig();
    cfg.rekey.bytes = c.our_limit;
    // A new server for each case, so that the counts of connections and exchanges start from zero.
    TestServer server(cfg);
    nstest::RunOptions opts;
    opts.stdin_path = input;
    opts.stdout_path = output;
    Result<nstest::Process> ssh = nstest::Process::Start(SshArgv(server.port(), c.options, "cat"), opts);
    ASSERT_TRUE(ssh.ok()) << ssh.error().Message();
    EXPECT_EQ(ssh->Wait(120), 0) << c.name << ": " << server.last_error();
    // The exchange count is stored only when the session has ended on our side, so reading it
    // right after ssh exits could still give 0.
    server.WaitServed(1);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 16 MiB strings.
    EXPECT_TRUE(ReadFile(output) == ReadFile(input)) << c.name;
    std::printf("%s: %llu key exchanges\n", c.name, static_cast<unsigned long long>(server.last_exchanges()));
    // 16 MiB passes a 1 MiB limit about 16 times; asking for 8 leaves room for exchanges that
    // start late.
    EXPECT_GE(server.last_exchanges(), 8u) << c.name;
  }
  std::remove(input.c_str());
  std::remove(output.c_str());
}

// The same load through the connection protocol's own sessions, whose reader
// task writes window adjustments while exchanges run.
TEST_F(OpensshTest, RekeyUnderLoadWithRealSessions) {
  const std::string input = WriteRandomFile("ssh-rekey-sessions-in", 16 << 20);
  const std::string output = input + ".out";
  for (bool ours : {false, true}) {
    // Built anew in each pass, because Start takes the options by move.
    ServerOptions opts;
    opts.host_keys = TestHostKeys();
    // Otherwise the server keeps its default limit and ssh's RekeyLimit drives the exchanges.
    if (ours) opts.rekey.bytes = 1 << 20;
    Result<std::unique_ptr<sshtest::TestServer>> server = sshtest::TestServer::Start(std::move(opts), false);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    nstest::RunOptions run;
    run.stdin_path = input;
    run.stdout_path = output;
    const std::vector<std::string> options = ours ? std::vector<std::string>{}
                                                  : std::vector<std::string>{"-o", "RekeyLimit=1M"};
    Result<nstest::Process> ssh = nstest::Process::Start(SshArgv((*server)->addr().port(), options, "cat"), run);
    ASSERT_TRUE(ssh.ok()) << ssh.error().Message();
    EXPECT_EQ(ssh->Wait(120), 0) << (ours ? "our limit" : "ssh's RekeyLimit");
    EXPECT_TRUE(ReadFile(output) == ReadFile(input)) << (ours ? "our limit" : "ssh's RekeyLimit");
  }
  std::remove(input.c_str());
  std::remove(output.c_str());
}

}  // namespace
}  // namespace halvern::ssh
