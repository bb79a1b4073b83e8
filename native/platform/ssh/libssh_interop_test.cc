// Our client handshake against libssh's server, in this process over
// loopback TCP: each host key type, and "none" accepted or refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "net/netio/socket.h"
#include "platform/ssh/handshake.h"
#include "platform/ssh/handshake_test_util.h"
#include "runtime/task.h"

namespace halvern::ssh {
namespace {

// One libssh server connection on a loopback port of its own.
class LibsshServer {
 public:
  LibsshServer(enum ssh_keytypes_e type, bool admit) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    HV_CHECK(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(listen_fd_, 1) == 0 &&
                 getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
             "loopback listener");
    port_ = ntohs(addr.sin_port);
    ssh_key key = nullptr;
    HV_CHECK(ssh_pki_generate(type, type == SSH_KEYTYPE_RSA ? 2048 : 0, &key) == SSH_OK, "libssh key");
    bind_ = ssh_bind_new();
    // The bind owns the key from here.
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key);
    task_ = Go("libssh-srv", [this, admit] { Serve(admit); });
  }
  ~LibsshServer() {
    task_.Join();
    ssh_bind_free(bind_);
    close(listen_fd_);
  }
  uint16_t port() const { return port_; }
  bool authenticated() const { return authenticated_; }

 private:
  void Serve(bool admit) {
    const int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    ssh_session session = ssh_new();
    if (ssh_bind_accept_fd(bind_, session, fd) == SSH_OK && ssh_handle_key_exchange(session) == SSH_OK) {
      // libssh answers nothing to a refused "none" when it is the only
      // method it offers; a refusal names another.
      ssh_set_auth_methods(session, admit ? SSH_AUTH_METHOD_NONE : SSH_AUTH_METHOD_PUBLICKEY);
      while (ssh_message msg = ssh_message_get(session)) {
        const bool none = ssh_message_type(msg) == SSH_REQUEST_AUTH &&
                          ssh_message_subtype(msg) == SSH_AUTH_METHOD_NONE;
        if (none && admit) {
          ssh_message_auth_reply_success(msg, 0);
          authenticated_ = true;
          ssh_message_free(msg);
          break;
        }
        ssh_message_reply_default(msg);
        ssh_message_free(msg);
      }
    }
    ssh_disconnect(session);
    ssh_free(session);
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  ssh_bind bind_ = nullptr;
  bool authenticated_ = false;
  Task task_;
};

Result<std::unique_ptr<PacketLayer>> Connect(uint16_t port, ClientHandshakeConfig cfg) {
  HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::Conn> conn,
                      netio::DialTCP(Background(), netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port))));
  return ClientHandshake(conn, cfg);
}

TEST(LibsshTest, OurClientAgainstLibsshServer) {
  for (enum ssh_keytypes_e type : {SSH_KEYTYPE_ED25519, SSH_KEYTYPE_RSA}) {
    LibsshServer server(type, true);
    std::string key_type;
    ClientHandshakeConfig cfg = TestClientConfig();
    cfg.check_host_key = [&](const netio::Addr&, ByteView blob) {
      key_type = Reader(blob).Text().value_or("");
      return Error();
    };
    Result<std::unique_ptr<PacketLayer>> client = Connect(server.port(), cfg);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    EXPECT_EQ(key_type, type == SSH_KEYTYPE_ED25519 ? kHostKeyEd25519 : kKeyTypeRsa);
    (void)(*client)->Close();
  }
}

TEST(LibsshTest, RefusedNoneFailsTheHandshake) {
  LibsshServer server(SSH_KEYTYPE_ED25519, false);
  Result<std::unique_ptr<PacketLayer>> client = Connect(server.port(), TestClientConfig());
  ASSERT_FALSE(client.ok());
  EXPECT_NE(client.error().Message().find("refused"), std::string::npos) << client.error().Message();
}

}  // namespace
}  // namespace halvern::ssh
