// File: control/controlbase/controlbase_test_util.h
//
// Test support: the two ends of a finished handshake over an in-memory pipe,
// and a connection wrapper that counts the reads and records the writes that
// reach it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "control/controlbase/handshake.h"
#include "net/netio/conn.h"
#include "net/netio/forwarding_conn.h"
#include "net/netio/pipe.h"
#include "runtime/task.h"
#include "types/key/machine.h"

namespace halvern::controlbase {

// Counts Read calls and records the size of each Write of the wrapped
// connection.
class CountingConn final : public netio::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  Result<size_t> Read(std::span<uint8_t> buf) override {
    reads_++;
    return c_->Read(buf);
  }
  Result<size_t> Write(std::span<const uint8_t> buf) override HV_EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      writes_.push_back(buf.size());
    }
    return c_->Write(buf);
  }
  using netio::Conn::Write;

  int reads() const { return reads_; }
  std::vector<size_t> writes() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return writes_;
  }

 private:
  std::atomic<int> reads_{0};
  Mutex mu_;
  std::vector<size_t> writes_ HV_GUARDED_BY(mu_);
};

// A machine key from a 64-hex-digit text.
inline key::MachinePrivate MachineKeyFromHex(const std::string& hex) {
  key::MachinePrivate k;
  HV_CHECK(!k.UnmarshalText("privkey:" + hex), "bad test key");
  return k;
}

// Both ends of a handshake over a pipe with `capacity` bytes a direction:
// the server as a Conn over `server_raw` (a CountingConn), the client as its
// codec with the raw pipe end, so a test can put any bytes on the wire.
struct PipeEnds {
  key::MachinePrivate client_key = key::NewMachine();
  key::MachinePrivate server_key = key::NewMachine();
  std::shared_ptr<netio::Conn> client_raw;
  std::shared_ptr<CountingConn> server_raw;
  std::shared_ptr<Conn> server;
  Result<Handshake> client = Error::New("handshake not run");
};

inline PipeEnds HandshakeOverPipe(size_t capacity = 1 << 20, uint16_t version = 148) {
  PipeEnds e;
  auto [c, s] = netio::Pipe(capacity);
  e.client_raw = c;
  e.server_raw = std::make_shared<CountingConn>(s);
  Result<ClientInitiation> init = ClientDeferred(e.client_key, e.server_key.Public(), version);
  HV_CHECK(init.ok(), "ClientDeferred failed");
  Result<std::shared_ptr<Conn>> server = Error::New("not run");
  Task t = Go("test-server", [&] {
    uint8_t msg[kInitiationSize];
    if (Error err = netio::ReadFull(*e.server_raw, msg)) {
      server = err;
      return;
    }
    server = Server(Background(), e.server_raw, e.server_key, msg);
  });
  (void)e.client_raw->Write(std::span<const uint8_t>(init->message));
  e.client = init->continuation.Complete(Background(), *e.client_raw);
  t.Join();
  HV_CHECK(server.ok(), "server handshake failed: " + server.error().Message());
  e.server = *server;
  return e;
}

}  // namespace halvern::controlbase
