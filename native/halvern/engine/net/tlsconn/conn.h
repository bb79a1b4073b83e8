// File: net/tlsconn/conn.h
//
// TLS as a Conn over any Conn. OpenSSL works on memory buffers; the
// ciphertext moves through the underlying Conn outside the lock that guards
// the TLS state, so one task can block in Read while another writes.
//
//   auto tls = tlsconn::Client(raw, cfg);
//   if (Error err = tls->Handshake(ctx)) ...
//   tls->Write("GET / HTTP/1.1\r\n...");
//
// Read and Write run the handshake first when it has not run yet. Close
// sends close_notify when it can do so without waiting for a Write in
// progress, then closes the underlying Conn.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "base/mutex.h"
#include "net/netio/conn.h"
#include "net/tlsconn/config.h"
#include "runtime/context.h"

namespace halvern::tlsconn {

class Conn final : public netio::Conn {
 public:
  ~Conn() override;

  // Runs the handshake unless it has run; later calls return its outcome.
  // When ctx ends first, the underlying Conn is closed and ctx.Err()
  // returned.
  Error Handshake(const Context& ctx = Background()) HV_EXCLUDES(handshake_mu_);
  ConnectionState State() const HV_EXCLUDES(ssl_mu_);

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> buf) override;
  using netio::Conn::Write;
  Error Close() override;
  // Sends close_notify; the underlying Conn stays open for reading.
  Error CloseWrite() override;
  Error SetReadDeadline(Time t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return raw_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }

 private:
  friend Result<std::shared_ptr<Conn>> MakeConn(std::shared_ptr<netio::Conn> raw, const Config& config,
                                                bool client);
  struct SSLHandles;
  Conn(std::shared_ptr<netio::Conn> raw, Config config, std::unique_ptr<SSLHandles> ssl, std::string alpn_wire);

  Error HandshakeLocked() HV_REQUIRES(handshake_mu_) HV_EXCLUDES(ssl_mu_);
  // Moves ciphertext the TLS state has produced to the underlying Conn.
  Error Flush() HV_EXCLUDES(out_mu_, ssl_mu_);
  Error FlushLocked() HV_REQUIRES(out_mu_) HV_EXCLUDES(ssl_mu_);
  // Reads ciphertext from the underlying Conn into the TLS state.
  Error FillLocked() HV_REQUIRES(in_mu_) HV_EXCLUDES(ssl_mu_);
  // What a failed SSL call waits for, if anything.
  enum class Want { kNothing, kRead, kVerify, kHello };
  // The error of a failed SSL call (sticky when fatal); nil while it waits.
  Error SSLErrorLocked(int ret, Want* want) HV_REQUIRES(ssl_mu_);
  ConnectionState StateLocked(bool complete) const HV_REQUIRES(ssl_mu_);
  // OpenSSL's verification step, called from inside a handshake step (so
  // with ssl_mu_ held): pauses the handshake until there is a verdict.
  int VerifyCallback(X509_STORE_CTX* store_ctx) HV_NO_THREAD_SAFETY_ANALYSIS;
  // The chain check and the hooks, run with no lock held.
  Error VerifyPresented(const ConnectionState& cs) const;
  // OpenSSL's client-hello step (ssl_mu_ held): the first call records the
  // hello and pauses the handshake; after the answer, applies it.
  int ClientHelloCallback(int* alert) HV_NO_THREAD_SAFETY_ANALYSIS;
  // The server's ALPN list in wire form, from inside a handshake step.
  const std::string& ALPNChoices() const HV_NO_THREAD_SAFETY_ANALYSIS;
  void LogKey(const char* line) const { config_.key_log_writer(line); }

  const std::shared_ptr<netio::Conn> raw_;
  const Config config_;
  const std::string alpn_wire_;  // next_protos in ALPN's wire form
  // Lock order: handshake_mu_, in_mu_, out_mu_, ssl_mu_. Only ssl_mu_ is
  // never held across I/O.
  Mutex handshake_mu_;
  Mutex in_mu_;   // one task reads the underlying Conn at a time
  Mutex out_mu_;  // one task writes it, so records go out in order
  mutable Mutex ssl_mu_;
  const std::unique_ptr<SSLHandles> ssl_ HV_PT_GUARDED_BY(ssl_mu_);
  std::atomic<bool> handshake_done_{false};
  Error handshake_err_ HV_GUARDED_BY(handshake_mu_);
  Error write_err_ HV_GUARDED_BY(out_mu_);  // the underlying Conn failed a write
  Error fatal_err_ HV_GUARDED_BY(ssl_mu_);
  bool write_closed_ HV_GUARDED_BY(ssl_mu_) = false;
  std::optional<Error> verdict_ HV_GUARDED_BY(ssl_mu_);  // nil Error: accepted
  std::optional<Result<HelloAnswer>> hello_answer_ HV_GUARDED_BY(ssl_mu_);
  std::atomic<bool> closed_{false};
  std::vector<uint8_t> in_buf_ HV_GUARDED_BY(in_mu_);
};

// A client (server) side over raw; an error for a configuration OpenSSL
// cannot take. Nothing is sent before the handshake runs.
Result<std::shared_ptr<Conn>> Client(std::shared_ptr<netio::Conn> raw, const Config& config);
Result<std::shared_ptr<Conn>> Server(std::shared_ptr<netio::Conn> raw, const Config& config);

}  // namespace halvern::tlsconn
