#include <algorithm>
#include <atomic>
#include <utility>

#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_tcp_frame.h"
#include "halvern/bridge/deskstream_video.h"

namespace halvern::bridge {
namespace {

constexpr Duration kDeskVideoWriteTimeout = 5 * kSecond;

int64_t Micros(Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

class UDPTransport final : public deskVideoTransport {
 public:
  UDPTransport(deskVideoEnv env, std::shared_ptr<netio::PacketConn> video)
      : env_(std::move(env)), video_(std::move(video)) {}

  Error close() override { return Error(); }  // the socket is the host's
  std::string_view kind() const override { return "udp"; }
  Error sendFrame(deskVideoSession& s, const deskOutFrame& f) override {
    sendDeskFrame(env_, *video_, s, f);
    return Error();
  }

 private:
  const deskVideoEnv env_;
  const std::shared_ptr<netio::PacketConn> video_;
};

class TCPTransport final : public deskVideoTransport {
 public:
  TCPTransport(deskVideoEnv env, std::shared_ptr<netio::Conn> conn) : env_(std::move(env)), conn_(std::move(conn)) {}

  Error close() override {
    if (closed_.exchange(true)) return Error();
    return conn_->Close();
  }
  std::string_view kind() const override { return "tcp"; }

  Error sendFrame(deskVideoSession& s, const deskOutFrame& f) override {
    if (!f.data) return Error();
    HV_ASSIGN_OR_RETURN(std::vector<uint8_t> msg, deskTCPVideoMessage(*f.data, f.ext));
    const int64_t rate = s.paceRate;
    if (msg.size() > kDeskTCPPaceAbove) {
      const Duration wait = pacer_.step(env_.now(), msg.size(), rate);
      deskSleep(*env_.clock, wait);
      s.tcpPacedUs.fetch_add(uint64_t(Micros(wait)));
    }
    const size_t chunk = deskTCPChunkSize(rate);
    const Time start = env_.now();
    for (size_t off = 0; off < msg.size();) {
      if (Error err = conn_->SetWriteDeadline(env_.now().Add(kDeskVideoWriteTimeout))) return err;
      const size_t n = std::min(chunk, msg.size() - off);
      Result<size_t> w = conn_->Write(std::span<const uint8_t>(msg).subspan(off, n));
      if (!w.ok()) {
        (void)conn_->SetWriteDeadline(Time());
        (void)close();
        return w.error();
      }
      s.tcpBytesSent.fetch_add(*w);
      off += *w;
    }
    (void)conn_->SetWriteDeadline(Time());
    s.tcpWriteBlockedUs.fetch_add(uint64_t(Micros(env_.now().Sub(start))));
    return Error();
  }

 private:
  const deskVideoEnv env_;
  const std::shared_ptr<netio::Conn> conn_;
  std::atomic<bool> closed_{false};
  deskTCPPacer pacer_;  // the sender task's alone
};

}  // namespace

std::shared_ptr<deskVideoTransport> newDeskUDPTransport(const deskVideoEnv& env,
                                                        std::shared_ptr<netio::PacketConn> video) {
  return std::make_shared<UDPTransport>(env, std::move(video));
}

std::shared_ptr<deskVideoTransport> newDeskTCPTransport(const deskVideoEnv& env, std::shared_ptr<netio::Conn> conn) {
  return std::make_shared<TCPTransport>(env, std::move(conn));
}

void startDeskVideoTCPAccept(Bridge&, const std::shared_ptr<deskStreamHost>&, TaskGroup&) {}

}  // namespace halvern::bridge
