/*
 * Ties a connection to the task that reads it. NewClient does the handshake and passes the packet
 * layer to Start, which launches the reader; from then on calls from other tasks rely on that
 * reader to deliver their answers.
 */
#include "platform/ssh/client.h"

#include "net/netio/socket.h"

namespace halvern::ssh {

Client::Client(std::unique_ptr<PacketLayer> packets) : conn_(std::move(packets), ConnectionOptions{}) {}

Result<std::unique_ptr<Client>> Client::Start(std::unique_ptr<PacketLayer> packets) {
  // The client is on the heap before the task starts, so the pointer the reader captures stays
  // valid when ownership moves to the caller.
  std::unique_ptr<Client> c(new Client(std::move(packets)));
  Client* self = c.get();
  Result<Task> reader = TryGo("ssh-client", [self] { (void)self->conn_.Run(); });
  if (!reader.ok()) {
    (void)c->conn_.Close();
    return reader.error();
  }
  c->reader_ = std::move(*reader);
  return c;
}

Client::~Client() { Close(); }

Result<std::unique_ptr<ClientSession>> Client::NewSession() {
  auto exit = std::make_shared<ExitState>();
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Channel> ch, conn_.OpenSession(ExitState::Recorder(exit)));
  return std::make_unique<ClientSession>(std::move(ch), std::move(exit));
}

Result<GlobalReply> Client::SendRequest(std::string_view name, bool want_reply, ByteView payload) {
  return conn_.SendRequest(name, want_reply, payload);
}

// Closing comes first because it makes Run return; joining first would wait for the peer to end
// the connection.
void Client::Close() {
  (void)conn_.Close();
  reader_.Join();
}

// The connection records its error before it cancels the context, so Err() is set once this wakes.
Error Client::Wait() {
  conn_.context().Done().Recv();
  return conn_.Err();
}

Result<std::unique_ptr<Client>> NewClient(std::shared_ptr<netio::Conn> conn, const ClientHandshakeConfig& config) {
  Result<std::unique_ptr<PacketLayer>> packets = ClientHandshake(conn, config);
  if (!packets.ok()) {
    (void)conn->Close();
    return packets.error();
  }
  return Client::Start(std::move(*packets));
}

Result<std::unique_ptr<Client>> Dial(const Context& ctx, const netip::AddrPort& addr,
                                     const ClientHandshakeConfig& config) {
  HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::Conn> conn, netio::DialTCP(ctx, addr));
  return NewClient(std::move(conn), config);
}

}  // namespace halvern::ssh
