// One control connection as a viewer may drive it, from the first byte on:
// the host handshake and then the control loop, over a connection whose
// reads the input cuts, with the rate messages reaching a host that has an
// estimator. The first input byte picks the host's script (a
// kicked peer, a failing open, a file grant). Never a crash or a hang;
// whatever opened is closed once, and every byte written is whole lines.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_ctl_test_util.h"
#include "halvern/bridge/deskstream_host.h"
#include "net/netio/fuzzed_conn_test_util.h"
#include "qvtime/clock.h"

namespace {

// The fuzzed connection as a TCP connection from a corvnet address, keeping
// what the host writes.
class FromPeer final : public halvern::netio::Conn {
 public:
  explicit FromPeer(std::span<const uint8_t> in) : in_(in) {}
  halvern::Result<size_t> Read(std::span<uint8_t> buf) override { return in_.Read(buf); }
  halvern::Result<size_t> Write(std::span<const uint8_t> buf) override {
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return in_.Write(buf);
  }
  halvern::Error Close() override { return in_.Close(); }
  halvern::Error CloseWrite() override { return {}; }
  halvern::Error SetReadDeadline(halvern::Time) override { return {}; }
  halvern::Error SetWriteDeadline(halvern::Time) override { return {}; }
  halvern::netio::Addr LocalAddr() const override {
    return {.network = "tcp", .ip = halvern::netip::MustParseAddrPort("100.64.0.2:47661")};
  }
  halvern::netio::Addr RemoteAddr() const override {
    return {.network = "tcp", .ip = halvern::netip::MustParseAddrPort("100.64.0.1:40000")};
  }

  std::string out;  // written by the connection's one task

 private:
  halvern::netio::FuzzedConn in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::bridge;
  if (size < 1) return 0;
  auto sessions = std::make_shared<halvern::bridgetest::ScriptedDeskSessions>();
  sessions->kicked = (data[0] & 1) != 0;
  if ((data[0] & 2) != 0) sessions->open_err = halvern::Error::New("host at capacity (4 sessions)");
  if ((data[0] & 4) != 0) sessions->grant_dir = "/home/u/Downloads/Velmora";
  sessions->drag_out = (data[0] & 8) != 0;
  // A host with an estimator, so that the rate messages reach their parsers.
  static const std::shared_ptr<deskStreamHost> host = [] {
    auto h = std::make_shared<deskStreamHost>(halvern::connlimit::Limiter("fuzz"));
    halvern::MutexLock l(h->mu);
    h->bwe = deskBandwidthEstimator::Create(0, [] { return int64_t(0); }, std::make_shared<halvern::qvtime::StdClock>());
    h->bwe->addStream(0xD5000007);
    return h;
  }();
  sessions->host = host;

  DeskCtlDeps deps;
  deps.authorize = [](const halvern::Context&, const halvern::netio::Addr&) -> halvern::Result<DeskPeer> {
    return DeskPeer{.name = "nodea", .stable_id = "nA"};
  };
  deps.sessions = sessions;
  auto conn = std::make_shared<FromPeer>(std::span<const uint8_t>(data + 1, size - 1));
  ServeDeskCtlConn(halvern::Background(), deps, conn);

  if (sessions->closed() != (sessions->Session() != nullptr ? 1 : 0)) __builtin_trap();
  if (!conn->out.empty() && conn->out.back() != '\n') __builtin_trap();
  return 0;
}
