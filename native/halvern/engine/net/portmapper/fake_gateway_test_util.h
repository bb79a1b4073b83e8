// File: net/portmapper/fake_gateway_test_util.h
//
// A gateway stand-in on loopback for the mapper's tests: a UDP socket that
// records each datagram it gets and answers through a handler the test sets.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/netio/socket.h"
#include "base/ascii.h"
#include "runtime/task.h"

namespace halvern::portmapper {

// Polls cond until it holds; false after a generous bound, so a broken
// build fails instead of hanging. The bound never decides a passing run.
inline bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 30000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

class FakeUDPResponder {
 public:
  struct Datagram {
    std::vector<uint8_t> bytes;
    netip::AddrPort from;
  };
  // Answers to one request, each sent back to its sender.
  using Handler = std::function<std::vector<std::vector<uint8_t>>(const Datagram&)>;

  explicit FakeUDPResponder(const std::string& bind = "127.0.0.1:0") {
    pc_ = *netio::ListenUDP(netip::MustParseAddrPort(bind));
    task_ = Go("fake-gw", [this] { Serve(); });
  }
  ~FakeUDPResponder() {
    (void)pc_->Close();
    task_.Join();
  }

  uint16_t port() const { return addr().port(); }
  netip::AddrPort addr() const { return pc_->LocalAddr().ip; }

  void SetHandler(Handler h) {
    std::lock_guard l(mu_);
    handler_ = std::move(h);
  }
  std::vector<Datagram> Received() {
    std::lock_guard l(mu_);
    return got_;
  }
  size_t Count() {
    std::lock_guard l(mu_);
    return got_.size();
  }
  // Sends an unsolicited datagram.
  void SendTo(const std::vector<uint8_t>& b, const netip::AddrPort& to) { (void)pc_->WriteTo(b, to); }

 private:
  void Serve() {
    std::array<uint8_t, 2048> buf;
    for (;;) {
      Datagram d;
      auto n = pc_->ReadFrom(buf, &d.from);
      if (!n.ok()) return;
      d.bytes.assign(buf.begin(), buf.begin() + *n);
      Handler h;
      {
        std::lock_guard l(mu_);
        got_.push_back(d);
        h = handler_;
      }
      if (!h) continue;
      for (const auto& reply : h(d)) (void)pc_->WriteTo(reply, d.from);
    }
  }

  std::shared_ptr<netio::PacketConn> pc_;
  std::mutex mu_;
  Handler handler_;
  std::vector<Datagram> got_;
  Task task_;
};

// A small HTTP/1.1 server standing in for the gateway's UPnP web server: one
// request per connection, answered by a handler the test sets. The handler
// runs on the connection's own task and may block.
class FakeHTTPServer {
 public:
  struct Request {
    std::string method, path, soap_action, body;
  };
  struct Reply {
    int status = 200;
    std::string body;
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit FakeHTTPServer(Handler h) : handler_(std::move(h)) {
    ln_ = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    accept_ = Go("fake-http", [this] { Serve(); });
  }
  ~FakeHTTPServer() {
    (void)ln_->Close();
    accept_.Join();
    conns_.Wait();
  }
  netip::AddrPort addr() const { return ln_->LocalAddr().ip; }
  std::vector<Request> Received() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  void Serve() {
    for (;;) {
      auto c = ln_->Accept();
      if (!c.ok()) return;
      conns_.Go("fake-http-conn", [this, c = *c] { Handle(*c); });
    }
  }
  void Handle(netio::Conn& c) {
    std::string in;
    std::array<uint8_t, 4096> buf;
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      auto n = c.Read(buf);
      if (!n.ok()) return;
      in.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    Request r;
    std::string head = in.substr(0, head_end);
    r.method = head.substr(0, head.find(' '));
    r.path = head.substr(r.method.size() + 1, head.find(' ', r.method.size() + 1) - r.method.size() - 1);
    size_t content_length = 0;
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      const std::string lower = ascii::Lower(line);
      if (lower.rfind("content-length:", 0) == 0) content_length = std::stoul(line.substr(15));
      if (lower.rfind("soapaction:", 0) == 0) r.soap_action = line.substr(line.find('#') + 1);
    }
    if (!r.soap_action.empty() && r.soap_action.back() == '"') r.soap_action.pop_back();
    r.body = in.substr(head_end + 4);
    while (r.body.size() < content_length) {
      auto n = c.Read(buf);
      if (!n.ok()) return;
      r.body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    {
      std::lock_guard l(mu_);
      got_.push_back(r);
    }
    Reply reply = handler_(r);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: text/xml\r\n" +
                      "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      reply.body;
    (void)c.Write(out);
    (void)c.Close();
  }

  Handler handler_;
  std::shared_ptr<netio::Listener> ln_;
  std::mutex mu_;
  std::vector<Request> got_;
  TaskGroup conns_;
  Task accept_;
};

}  // namespace halvern::portmapper
