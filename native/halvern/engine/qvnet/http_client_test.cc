// The HTTP client the embeddable server hands out speaks HTTP/2 to a TLS
// server that offers it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/http2serve/server.h"
#include "net/httpclient/transport.h"
#include "net/netio/pipe.h"
#include "net/tlsconn/conn.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "platform/nstest/nstest.h"
#include "qvnet/qvnet.h"
#include "runtime/task.h"

namespace halvern::qvnet {
namespace {

// Drives the transport from Server::HTTPClient through one HTTPS request, with no mesh node behind
// it. A replaced dial_context returns one end of an in-memory pipe, while a task on the other end
// does the TLS handshake and hands the connection to the HTTP/2 server. The certificate is signed
// by a test root that only the client's pool holds. The body "h2 /x" comes back only if the
// request travelled that path.
TEST(QvnetHTTPClient, NegotiatesHTTP2OverTLS) {
  if (nstest::Run({"openssl", "version"})) GTEST_SKIP() << "openssl is not installed";
  std::unique_ptr<tlstest::CertDir> certs = std::move(*tlstest::CertDir::Create());
  ASSERT_FALSE(certs->Make("ca", {.subject = "/CN=Test Root", .ca = true}));
  ASSERT_FALSE(certs->Make("leaf", {.subject = "/CN=h2.test", .dns_names = {"h2.test"}}, "ca"));
  tlsconn::Config server_tls;
  server_tls.certificate = std::make_shared<const tlsconn::KeyPair>(
      *tlsconn::KeyPair::FromPEM(certs->PEM("leaf"), tlstest::ReadFile(certs->Key("leaf"))));
  server_tls.next_protos = {"h2"};  // this server speaks nothing else
  http2serve::Server srv([](http2serve::Request r, std::shared_ptr<http2serve::ResponseWriter> w) {
    (void)w->Write("h2 " + r.path);
  });
  // Declared after srv, so it is destroyed before the server that its tasks use by reference.
  TaskGroup serving;

  // Never started: the default dial function would call Start, and the replacement below takes its
  // place.
  Server s;
  std::shared_ptr<httpclient::Transport> t = s.HTTPClient();
  // The mesh dialer needs a running node; the handshake is what counts here.
  t->dial_context = [&](const Context&, std::string_view, std::string_view) -> Result<std::shared_ptr<netio::Conn>> {
    auto [client, server] = netio::Pipe(64 << 10);
    // The pipe end and the TLS config are captured by value because the task outlives this dial
    // call.
    serving.Go("qvnet-h2-serve", [&srv, server = server, server_tls] {
      Result<std::shared_ptr<tlsconn::Conn>> tls = tlsconn::Server(server, server_tls);
      // Handshake returns an error that is false on success, so HTTP/2 serving begins only after
      // TLS is up.
      if (tls.ok() && !(*tls)->Handshake()) srv.ServeConn(*tls);
    });
    return client;
  };
  auto client_tls = std::make_shared<tlsconn::Config>();
  client_tls->root_cas = *tlsconn::CertPool::FromPEM(certs->PEM("ca"));
  t->tls_client_config = client_tls;

  Result<httpclient::Request> req = httpclient::NewRequest(Background(), "GET", "https://h2.test/x");
  ASSERT_TRUE(req.ok());
  Result<httpclient::Response> res = t->RoundTrip(std::move(*req));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(*httpclient::ReadAll(*res->body, 100), "h2 /x");
  t->CloseIdleConnections();
  srv.Close();
}

}  // namespace
}  // namespace halvern::qvnet
