// File: platform/sftp/sftp_test_util.h
//
// Test support: a temporary folder tree, our server and client joined by an
// in-memory pipe or another link, and a child process whose standard input
// and output are one end of a socket pair.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "net/netio/pipe.h"
#include "platform/sftp/client.h"
#include "platform/sftp/fd_stream.h"
#include "platform/sftp/packet_io.h"
#include "platform/sftp/server.h"
#include "runtime/task.h"

namespace halvern::sftp::testing {

// A fresh folder, removed with everything in it at the end.
class TempTree {
 public:
  TempTree() {
    std::string tmpl = ::testing::TempDir() + "sftpXXXXXX";
    const char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    // The real path: the server answers REALPATH with it.
    root_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

 private:
  std::string root_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  std::string s(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// Where our server serves a session, and the stream its client talks on.
class Link {
 public:
  virtual ~Link() = default;
  // The client's end.
  virtual std::shared_ptr<netio::Conn> stream() = 0;
  // Waits for the server once the client closed its end; the server's answer.
  virtual Error Wait() = 0;
};
using LinkMaker = std::function<std::unique_ptr<Link>(const ServerOptions&)>;

// Our server on one end of an in-memory pipe, in its own task.
class PipeLink final : public Link {
 public:
  explicit PipeLink(const ServerOptions& o) {
    auto [a, b] = netio::Pipe(1 << 20);
    client_end_ = a;
    server_end_ = b;
    server_ = Go("sftp-test-srv", [this, o] {
      served_ = Serve(*server_end_, o);
      (void)server_end_->Close();
    });
  }
  ~PipeLink() override {
    (void)client_end_->Close();
    server_.Join();
  }
  static std::unique_ptr<Link> Make(const ServerOptions& o) { return std::make_unique<PipeLink>(o); }

  std::shared_ptr<netio::Conn> stream() override { return client_end_; }
  Error Wait() override {
    server_.Join();
    return served_;
  }

 private:
  std::shared_ptr<netio::Conn> client_end_, server_end_;
  Error served_;
  Task server_;
};

// Our server behind a link, and our client on the link's stream.
class TestSession {
 public:
  explicit TestSession(const ServerOptions& o, ClientOptions co = {}, const LinkMaker& link = PipeLink::Make)
      : link_(link(o)) {
    auto c = Client::Start(link_->stream(), co);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c.ok()) client_ = *c;
  }
  ~TestSession() { (void)Stop(); }
  Client& client() { return *client_; }
  // Ends the client and waits for the server; its answer.
  Error Stop() {
    if (client_) (void)client_->Close();
    client_.reset();
    return link_->Wait();
  }

 private:
  std::unique_ptr<Link> link_;
  std::shared_ptr<Client> client_;
};

// Our server on one end of a pipe, spoken to packet by packet.
class RawSession {
 public:
  explicit RawSession(ServerOptions o) {
    auto [a, b] = netio::Pipe(1 << 20);
    client_end_ = a;
    server_end_ = b;
    server_ = Go("sftp-test-raw", [this, o] {
      served_ = Serve(*server_end_, o);
      (void)server_end_->Close();
    });
    Send(PacketWriter(PacketType::kInit).U32(kProtocolVersion));
    EXPECT_EQ(static_cast<PacketType>(Next().at(0)), PacketType::kVersion);
  }
  ~RawSession() { (void)Stop(); }

  void Send(PacketWriter& w) { EXPECT_FALSE(client_end_->Write(w.Finish()).error()); }
  // The next packet from the server (from its type on); empty at the end.
  Bytes Next() {
    Bytes body;
    if (ReadPacket(*client_end_, kMaxPacket, &body)) body.clear();
    return body;
  }
  // The status code of the answer to `w`.
  StatusCode Status(PacketWriter& w) {
    Send(w);
    const Bytes answer = Next();
    Decoder d(answer);
    EXPECT_EQ(static_cast<PacketType>(d.U8()), PacketType::kStatus);
    d.U32();
    return static_cast<StatusCode>(d.U32());
  }
  std::string OpenHandle(const std::string& path, uint32_t pflags) {
    Send(PacketWriter(PacketType::kOpen, 7).String(path).U32(pflags).Attributes({}));
    const Bytes answer = Next();
    Decoder d(answer);
    EXPECT_EQ(static_cast<PacketType>(d.U8()), PacketType::kHandle);
    d.U32();
    return d.String();
  }
  netio::Conn& stream() { return *client_end_; }
  // Ends our side and waits for the server; its answer.
  Error Stop() {
    (void)client_end_->CloseWrite();
    server_.Join();
    return served_;
  }

 private:
  std::shared_ptr<netio::Conn> client_end_, server_end_;
  Error served_;
  Task server_;
};

// A child process talking on its standard input and output.
class Child {
 public:
  // Starts argv[0] (a path) with a socket as stdin and stdout; stderr is
  // inherited.
  explicit Child(const std::vector<std::string>& argv) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    std::vector<std::string> store = argv;
    std::vector<char*> args;
    for (std::string& s : store) args.push_back(s.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    if (rc != 0) {
      ::close(sv[0]);
      pid_ = -1;
      return;
    }
    auto s = FdStream(sv[0], sv[0]);
    if (s.ok()) stream_ = *s;
  }
  ~Child() { Wait(); }
  std::shared_ptr<netio::Conn> stream() const { return stream_; }
  // Closes our end and reaps the child; its exit status (-1 when killed).
  int Wait() {
    if (stream_) (void)stream_->Close();
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::shared_ptr<netio::Conn> stream_;
};

}  // namespace halvern::sftp::testing
