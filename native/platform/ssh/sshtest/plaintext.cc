#include "platform/ssh/sshtest/plaintext.h"

#include "base/mutex.h"
#include "base/sprintf.h"

namespace halvern::ssh::sshtest {
namespace {

// Outside the message numbers, so that neither reads as a DISCONNECT.
constexpr uint8_t kAdmitted = 'y';
constexpr uint8_t kRefused = 'n';

class Plaintext final : public PacketLayer {
 public:
  explicit Plaintext(std::shared_ptr<netio::Conn> conn) : conn_(std::move(conn)) {}

  Result<Bytes> ReadPacket() override {
    if (read_err_) return read_err_;
    Result<Bytes> p = ReadOne();
    if (!p.ok()) read_err_ = p.error();
    return p;
  }

  Error WritePacket(ByteView payload) override {
    MutexLock l(write_mu_);
    return conn_->Write(PlaintextFrame(payload)).error();
  }

  Error Disconnect(DisconnectReason reason, std::string_view message) override {
    (void)WritePacket(Writer(kMsgDisconnect).Uint32(reason).String(message).String("").bytes());
    return Close();
  }

  Error Close() override { return conn_->Close(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  ByteView SessionID() const override { return {}; }

 private:
  Result<Bytes> ReadOne() {
    uint8_t len_bytes[4];
    HV_RETURN_IF_ERROR(netio::ReadFull(*conn_, len_bytes));
    HV_ASSIGN_OR_RETURN(uint32_t len, Reader(len_bytes).Uint32());
    if (len > kMaxPacket) return Errorf("ssh: packet of %d bytes", len);
    Bytes payload(len);
    HV_RETURN_IF_ERROR(netio::ReadFull(*conn_, payload));
    if (!payload.empty() && payload[0] == kMsgDisconnect) {
      Reader r(ByteView(payload).subspan(1));
      (void)r.Uint32();
      return Errorf("ssh: disconnected by the peer: %s", r.Text().value_or(""));
    }
    return payload;
  }

  const std::shared_ptr<netio::Conn> conn_;
  Error read_err_;  // the reader task's alone
  Mutex write_mu_;
};

}  // namespace

Bytes PlaintextFrame(ByteView payload) {
  return std::move(Writer().Uint32(static_cast<uint32_t>(payload.size())).Raw(payload)).bytes();
}

std::unique_ptr<PacketLayer> PlaintextPackets(std::shared_ptr<netio::Conn> conn) {
  return std::make_unique<Plaintext>(std::move(conn));
}

Result<ServerSession> PlaintextServerHandshake(
    std::shared_ptr<netio::Conn> conn, const std::function<bool(const netio::Addr&, const std::string&)>& authorize) {
  auto packets = PlaintextPackets(conn);
  HV_ASSIGN_OR_RETURN(Bytes user_bytes, packets->ReadPacket());
  std::string user(user_bytes.begin(), user_bytes.end());
  const bool ok = !authorize || authorize(conn->RemoteAddr(), user);
  const uint8_t answer = ok ? kAdmitted : kRefused;
  HV_RETURN_IF_ERROR(packets->WritePacket(ByteView(&answer, 1)));
  if (!ok) return Error::New("ssh: login refused");
  return ServerSession{.packets = std::move(packets), .user = std::move(user)};
}

Result<std::unique_ptr<PacketLayer>> PlaintextClientHandshake(std::shared_ptr<netio::Conn> conn,
                                                               const std::string& user) {
  auto packets = PlaintextPackets(std::move(conn));
  HV_RETURN_IF_ERROR(packets->WritePacket(ByteView(reinterpret_cast<const uint8_t*>(user.data()), user.size())));
  HV_ASSIGN_OR_RETURN(Bytes answer, packets->ReadPacket());
  if (answer.size() != 1 || answer[0] != kAdmitted) return Error::New("ssh: login refused");
  return packets;
}

}  // namespace halvern::ssh::sshtest
