// File: halvern/bridge/fake_mesh_server_test_util.h
//
// `bridgetest::FakeMeshServer`: a MeshServer for unit tests. It plays
// scripted notifications to the watcher, records MaskedPrefs edits, answers
// Up with scripted addresses or an error (or blocks until released), and can
// hang Close until released.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "halvern/bridge/mesh_server.h"
#include "platform/wireguard/tun.h"
#include "runtime/chan.h"

namespace halvern::bridgetest {

class FakeMeshServer : public bridge::MeshServer, public std::enable_shared_from_this<FakeMeshServer> {
 public:
  // Scripts.
  Error start_err;
  bool start_throws = false;
  Result<std::vector<netip::Addr>> up_result = std::vector<netip::Addr>{};
  bool up_blocks = false;  // Up waits for ReleaseUp or the context
  bool close_hangs = false;
  netip::Addr ip4, ip6;
  bridge::MeshServerConfig config;

  // Hands n to the watcher (blocks until the watcher reads it).
  void Push(ipn::Notify n) { notes_.Send(std::move(n)); }
  void ReleaseUp() {
    MutexLock l(mu_);
    if (!up_released_) up_release_.Close();
    up_released_ = true;
  }
  void ReleaseClose() {
    MutexLock l(mu_);
    if (!close_released_) close_release_.Close();
    close_released_ = true;
  }
  std::vector<ipn::MaskedPrefs> Edits() {
    MutexLock l(mu_);
    return edits_;
  }
  bool closed() {
    MutexLock l(mu_);
    return closed_;
  }
  int close_calls() {
    MutexLock l(mu_);
    return close_calls_;
  }
  std::vector<std::pair<std::string, std::string>> Listens() {
    MutexLock l(mu_);
    return listens_;
  }

  Error Start() override {
    if (start_throws) throw std::runtime_error("boom in start");
    return start_err;
  }
  Result<std::vector<netip::Addr>> Up(const Context& ctx) override {
    if (up_blocks) {
      if (Select(Recv(up_release_), Recv(ctx.Done())) == 1) return Errorf("qvnet.Up: %w", ctx.Err());
    }
    return up_result;
  }
  Error Close() override {
    {
      MutexLock l(mu_);
      ++close_calls_;
    }
    if (close_hangs) close_release_.Recv();
    MutexLock l(mu_);
    closed_ = true;
    return {};
  }
  Result<std::unique_ptr<bridge::NotifyWatcher>> WatchIPNBus(const Context& ctx, uint64_t) override {
    return std::unique_ptr<bridge::NotifyWatcher>(new Watcher(ctx, notes_));
  }
  Result<ipn::Prefs> EditPrefs(const Context&, const ipn::MaskedPrefs& mp) override {
    MutexLock l(mu_);
    edits_.push_back(mp);
    return mp.Prefs;
  }
  std::pair<netip::Addr, netip::Addr> CorvaneIPs() override { return {ip4, ip6}; }
  Result<std::unique_ptr<bridge::PacketConn>> ListenPacket(std::string_view network, std::string_view addr) override {
    MutexLock l(mu_);
    listens_.emplace_back(std::string(network), std::string(addr));
    return std::unique_ptr<bridge::PacketConn>(new Conn(std::string(addr)));
  }
  std::string TunName() override { return config.Tun ? config.Tun->Name().value_or("") : ""; }

 private:
  class Watcher : public bridge::NotifyWatcher {
   public:
    Watcher(Context ctx, Chan<ipn::Notify> notes) : ctx_(std::move(ctx)), notes_(std::move(notes)) {}
    Result<ipn::Notify> Next() override {
      ipn::Notify n;
      switch (Select(Recv(notes_, &n), Recv(ctx_.Done()), Recv(closed_))) {
        case 0: return n;
        case 1: return ctx_.Err();
        default: return Error::New("watcher closed");
      }
    }
    void Close() override {
      MutexLock l(mu_);
      if (!is_closed_) closed_.Close();
      is_closed_ = true;
    }

   private:
    Context ctx_;
    Chan<ipn::Notify> notes_;
    DoneChan closed_{0};
    Mutex mu_;
    bool is_closed_ HV_GUARDED_BY(mu_) = false;
  };
  class Conn : public bridge::PacketConn {
   public:
    explicit Conn(std::string addr) : addr_(std::move(addr)) {}
    std::string LocalAddr() const override { return addr_; }
    Error Close() override { return {}; }

   private:
    std::string addr_;
  };

  Chan<ipn::Notify> notes_{0};
  DoneChan up_release_{0};
  DoneChan close_release_{0};
  Mutex mu_;
  std::vector<ipn::MaskedPrefs> edits_ HV_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> listens_ HV_GUARDED_BY(mu_);
  bool closed_ HV_GUARDED_BY(mu_) = false;
  bool up_released_ HV_GUARDED_BY(mu_) = false;
  bool close_released_ HV_GUARDED_BY(mu_) = false;
  int close_calls_ HV_GUARDED_BY(mu_) = 0;
};

}  // namespace halvern::bridgetest
