// A relay's HTTPS side for tests: "/zuzu/latency-check" answered with a
// 1 MB body for the host names it serves, 404 for anything else; one
// request per connection, with the "relay" certificate of a test CA.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "base/sprintf.h"
#include "net/netio/socket.h"
#include "net/tlsconn/conn.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "runtime/task.h"

namespace halvern::netcheck {

class RelayStub {
 public:
  // Listens on `at` (port 0: any), in the caller's network namespace.
  static Result<std::unique_ptr<RelayStub>> Start(const tlstest::CertDir& certs, const netip::AddrPort& at,
                                                  std::set<std::string> hosts) {
    auto kp = tlsconn::KeyPair::FromPEM(tlstest::ReadFile(certs.Cert("relay")), tlstest::ReadFile(certs.Key("relay")));
    if (!kp.ok()) return kp.error();
    auto ln = netio::ListenTCP(at);
    if (!ln.ok()) return ln.error();
    return std::unique_ptr<RelayStub>(new RelayStub(std::make_shared<tlsconn::KeyPair>(*kp), *ln, std::move(hosts)));
  }
  ~RelayStub() {
    (void)ln_->Close();
    task_.Join();
  }
  uint16_t port() const { return ln_->LocalAddr().ip.port(); }
  // Latency checks answered with 200.
  int served() const { return served_.load(); }

 private:
  RelayStub(std::shared_ptr<const tlsconn::KeyPair> kp, std::shared_ptr<netio::Listener> ln, std::set<std::string> hosts)
      : ln_(std::move(ln)), hosts_(std::move(hosts)) {
    cfg_.certificate = std::move(kp);
    task_ = Go("relay-stub", [this] { Serve(); });
  }
  void Serve() {
    for (;;) {
      auto c = ln_->Accept();
      if (!c.ok()) return;
      auto tls = tlsconn::Server(*c, cfg_);
      if (tls.ok() && !(*tls)->Handshake()) Answer(**tls);
      (void)(*c)->Close();
    }
  }
  void Answer(netio::Conn& c) {
    std::string head;
    uint8_t buf[512];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = c.Read(buf);
      if (!n.ok()) return;
      head.append(reinterpret_cast<char*>(buf), *n);
    }
    bool ok = false;
    if (head.rfind("GET /zuzu/latency-check ", 0) == 0) {
      for (const auto& h : hosts_) ok = ok || head.find("\r\nHost: " + h + "\r\n") != std::string::npos;
    }
    if (ok) served_.fetch_add(1);
    const std::string body = ok ? std::string(1 << 20, 'z') : "";
    const std::string res = ok ? Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", body.size())
                               : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    (void)c.Write(std::span(reinterpret_cast<const uint8_t*>(res.data()), res.size()));
    // The client reads only the start of the body; a failed write is expected.
    (void)c.Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  }

  tlsconn::Config cfg_;
  std::shared_ptr<netio::Listener> ln_;
  const std::set<std::string> hosts_;
  std::atomic<int> served_{0};
  Task task_;
};

}  // namespace halvern::netcheck
