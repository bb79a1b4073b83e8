// File: platform/sftp/ssh_link_test_util.h
//
// A link for TestSession through our SSH: our server is the "sftp"
// subsystem of our SSH server on loopback TCP, and the client talks on a
// session channel of our SSH client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "net/netio/pipe.h"
#include "platform/sftp/sftp_test_util.h"
#include "platform/ssh/client.h"
#include "platform/ssh/handshake_test_util.h"
#include "platform/ssh/sshtest/test_server.h"

namespace halvern::sftp::testing {

class SshChannelLink final : public Link {
 public:
  explicit SshChannelLink(const ServerOptions& o) : served_(promise_.get_future()) {
    ssh::ServerOptions so;
    so.host_keys = ssh::TestHostKeys();
    so.handler = [this, o](ssh::Session& s) {
      if (s.kind() != ssh::SessionKind::kSubsystem || s.command() != "sftp") return 1;
      Error err = Serve(*s.DataStream(), o);
      promise_.set_value(err);
      return err ? 1 : 0;
    };
    if (Error err = Connect(std::move(so))) {
      ADD_FAILURE() << err.Message();
      // A stream that ends at once, so that the client fails to start.
      auto [a, b] = netio::Pipe(1);
      (void)b->Close();
      stream_ = a;
    }
  }
  static std::unique_ptr<Link> Make(const ServerOptions& o) { return std::make_unique<SshChannelLink>(o); }

  std::shared_ptr<netio::Conn> stream() override { return stream_; }
  Error Wait() override {
    // The channel may close before the handler has returned; 30 s only
    // guards against a hang.
    if (!result_) {
      result_ = served_.wait_for(std::chrono::seconds(30)) == std::future_status::ready
                    ? served_.get()
                    : Error::New("the sftp subsystem never ended");
    }
    return *result_;
  }

 private:
  Error Connect(ssh::ServerOptions so) {
    HV_ASSIGN_OR_RETURN(server_, ssh::sshtest::TestServer::Start(std::move(so), /*plaintext=*/false));
    HV_ASSIGN_OR_RETURN(client_, ssh::Dial(Background(), server_->addr(), ssh::TestClientConfig()));
    HV_ASSIGN_OR_RETURN(session_, client_->NewSession());
    HV_RETURN_IF_ERROR(session_->RequestSubsystem("sftp"));
    stream_ = session_->DataStream();
    return Error();
  }

  std::promise<Error> promise_;
  std::future<Error> served_;
  std::optional<Error> result_;
  std::unique_ptr<ssh::sshtest::TestServer> server_;
  std::unique_ptr<ssh::Client> client_;
  std::unique_ptr<ssh::ClientSession> session_;
  std::shared_ptr<netio::Conn> stream_;
};

}  // namespace halvern::sftp::testing
