// File: halvern/bridge/mesh_fs_test_util.h
//
// Test helpers for remote files: a bridge serving them on a fake engine
// whose WhoIs knows loopback callers as one node, with HOME (and so the
// desk inbox) in a folder of the test's own.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/mesh_exec_test_util.h"
#include "halvern/bridge/mesh_fs.h"
#include "net/netio/server_test_util.h"
#include "platform/sftp/client.h"
#include "platform/ssh/client.h"

namespace halvern::bridgetest {

// HOME points into a temporary folder while it lives.
class ScopedHome {
 public:
  ScopedHome() {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  const std::string& dir() const { return dir_; }
  std::string Inbox() const { return dir_ + "/Downloads/Velmora"; }

 private:
  halvern::basetest::TempDir tmp_{"bridge_test"};
  std::string dir_ = tmp_.str();
  std::optional<std::string> old_;
};

// Whether anything (also a dangling link) is at path.
inline bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Our SSH client on the files server at `host` ("ip:port"), dialled from
// `source` (a loopback address the fake engine may know as a node).
inline Result<std::unique_ptr<ssh::Client>> DialMeshFSFrom(const std::string& source, const std::string& host) {
  ssh::ClientHandshakeConfig cfg;
  cfg.user = std::string(bridge::kMeshFSUser);
  cfg.check_host_key = [](const netio::Addr&, ssh::ByteView) { return Error(); };
  std::shared_ptr<netio::Conn> conn = netio::testing::DialTCPFrom(source, netip::MustParseAddrPort(host));
  if (!conn) return Error::New("dial " + host + " from " + source);
  return ssh::NewClient(conn, cfg);
}

// One more SFTP session on a connection; it lasts as long as its channel.
struct SftpSession {
  std::unique_ptr<ssh::ClientSession> channel;
  std::shared_ptr<sftp::Client> sftp;
};
inline Result<SftpSession> OpenSftp(ssh::Client& c) {
  SftpSession out;
  HV_ASSIGN_OR_RETURN(out.channel, c.NewSession());
  HV_RETURN_IF_ERROR(out.channel->RequestSubsystem("sftp"));
  HV_ASSIGN_OR_RETURN(out.sftp, sftp::Client::Start(out.channel->DataStream()));
  return out;
}

// The whole of the file at `path`, read through `c`.
inline Result<std::string> SftpGet(sftp::Client& c, const std::string& path) {
  HV_ASSIGN_OR_RETURN(std::unique_ptr<sftp::File> f, c.Open(path));
  std::string out;
  HV_RETURN_IF_ERROR(f->CopyTo([&](sftp::ByteView b) {
                        out.append(reinterpret_cast<const char*>(b.data()), b.size());
                        return Error();
                      }).error());
  HV_RETURN_IF_ERROR(f->Close());
  return out;
}

// What another node, dialling from `source`, reads of `path` through a
// session of its own.
inline Result<std::string> SftpGetFrom(const std::string& source, const std::string& host,
                                       const std::string& path) {
  HV_ASSIGN_OR_RETURN(std::unique_ptr<ssh::Client> c, DialMeshFSFrom(source, host));
  HV_ASSIGN_OR_RETURN(SftpSession s, OpenSftp(*c));
  return SftpGet(*s.sftp, path);
}

struct MeshFSFixture {
  // Starts the engine and the server; "127.0.0.1" is `who` unless told otherwise.
  void Start(bool writable = false, const std::string& root = "",
             std::optional<apitype::WhoIsResponse> who = MeshExecPeer("nodeV")) {
    srv = f.UpAndRunning();
    ASSERT_TRUE(srv);
    if (who) srv->Api([&](FakeApi& a) { a.whois["127.0.0.1"] = wire::Clone(*who); });
    const std::string doc = f.b->EnableMeshFS(true, writable, root);
    ASSERT_EQ(doc.rfind(R"({"ok":true,"running":true,"port":41643)", 0), 0u) << doc;
  }
  // The loopback "ip:port" that stands in for the server's mesh port.
  std::string Host() { return srv->MeshListenAddr(bridge::kMeshFSPort); }
  Result<std::unique_ptr<bridge::MeshFSLink>> Dial() { return f.b->MeshFSDialForTest(Host(), 0); }

  ScopedHome home;
  BridgeFixture f;
  std::shared_ptr<FakeMeshServer> srv;
};

}  // namespace halvern::bridgetest
