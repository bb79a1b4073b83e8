// File: halvern/bridge/deskstream_video_test_util.h
//
// Fixtures of the host video path's unit tests: a clock whose sleeps return
// at once and are noted, a datagram socket and a stream connection that
// note what was written, a video environment that keeps its log lines, and
// a host that lets every session migrate to direct UDP.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "halvern/bridge/deskstream_video.h"
#include "net/netio/conn.h"
#include "qvtime/clock.h"

namespace halvern::bridge::videotest {

// Time moves only by the sleeps taken on it (and Advance).
class SleepClock final : public qvtime::Clock {
 public:
  std::shared_ptr<qvtime::TimerController> AfterFunc(Duration, std::function<void()>) override { return nullptr; }
  qvtime::Ticker NewTicker(Duration) override { return {}; }
  qvtime::Timer NewTimer(Duration d) override HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    sleeps_.push_back(d);
    now_ = now_.Add(d);
    Chan<Time> c(1);
    c.TrySend(now_);
    return qvtime::Timer{nullptr, c};
  }
  Time Now() override HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return now_;
  }
  Duration Since(Time t) override { return Now().Sub(t); }
  void Advance(Duration d) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    now_ = now_.Add(d);
  }
  std::vector<Duration> sleeps() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return sleeps_;
  }

 private:
  Mutex mu_;
  Time now_ HV_GUARDED_BY(mu_) = Time::Unix(1700000000, 0);
  std::vector<Duration> sleeps_ HV_GUARDED_BY(mu_);
};

class RecordingPacketConn final : public netio::PacketConn {
 public:
  Result<size_t> ReadFrom(std::span<uint8_t>, netip::AddrPort*) override { return Error::New("write only"); }
  Result<size_t> WriteTo(std::span<const uint8_t> buf, const netip::AddrPort& to) override HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (fail_) return fail_;
    sent_.emplace_back(buf.begin(), buf.end());
    to_ = to;
    return buf.size();
  }
  Error Close() override { return Error(); }
  Error SetReadDeadline(Time) override { return Error(); }
  Error SetWriteDeadline(Time) override { return Error(); }
  netio::Addr LocalAddr() const override { return {}; }

  std::vector<std::vector<uint8_t>> sent() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return sent_;
  }
  void clear() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    sent_.clear();
  }
  void fail(Error e) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    fail_ = std::move(e);
  }

 private:
  Mutex mu_;
  std::vector<std::vector<uint8_t>> sent_ HV_GUARDED_BY(mu_);
  netip::AddrPort to_ HV_GUARDED_BY(mu_);
  Error fail_ HV_GUARDED_BY(mu_);
};

// A stream connection that keeps every write (one entry per call).
class RecordingConn final : public netio::Conn {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return Error::New("write only"); }
  Result<size_t> Write(std::span<const uint8_t> buf) override HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (closed_) return Error::New("use of closed network connection");
    if (fail_) return fail_;
    writes_.emplace_back(buf.begin(), buf.end());
    return buf.size();
  }
  Error Close() override HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    closed_ = true;
    return Error();
  }
  Error CloseWrite() override { return Error(); }
  Error SetReadDeadline(Time) override { return Error(); }
  Error SetWriteDeadline(Time) override { return Error(); }
  netio::Addr LocalAddr() const override { return {}; }
  netio::Addr RemoteAddr() const override { return {}; }

  std::vector<std::vector<uint8_t>> writes() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return writes_;
  }
  bool closed() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return closed_;
  }
  void fail(Error e) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    fail_ = std::move(e);
  }

 private:
  Mutex mu_;
  std::vector<std::vector<uint8_t>> writes_ HV_GUARDED_BY(mu_);
  bool closed_ HV_GUARDED_BY(mu_) = false;
  Error fail_ HV_GUARDED_BY(mu_);
};

// A video environment on a SleepClock that keeps its log lines.
struct VideoEnvFixture {
  std::shared_ptr<SleepClock> clock = std::make_shared<SleepClock>();
  std::shared_ptr<Mutex> mu = std::make_shared<Mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  deskVideoEnv env;

  VideoEnvFixture() {
    env.clock = clock;
    env.backendLine = [mu = mu, lines = lines](const std::string&, const std::string& text) {
      MutexLock l(*mu);
      lines->push_back(text);
    };
    env.userLine = [mu = mu, lines = lines](const std::string& text) {
      MutexLock l(*mu);
      lines->push_back(text);
    };
  }
  // The lines containing `part`.
  std::vector<std::string> Logged(const std::string& part) {
    MutexLock l(*mu);
    std::vector<std::string> out;
    std::copy_if(lines->begin(), lines->end(), std::back_inserter(out),
                 [&part](const std::string& s) { return s.find(part) != std::string::npos; });
    return out;
  }
};

// A host whose direct path is a fresh recording socket and whose viewer
// always takes "ctl.video_direct"; it counts the keyframes asked for.
class MigratingHost final : public deskVideoHost {
 public:
  explicit MigratingHost(deskVideoEnv env) : env_(std::move(env)) {}
  deskPathReading path(const netip::AddrPort&) override { return {}; }
  void requestKeyframe(deskVideoSession&) override { keyframes.fetch_add(1); }
  Error sendVideoDirect(deskVideoSession&) override { return Error(); }
  std::shared_ptr<deskVideoTransport> directTransport() override {
    return newDeskUDPTransport(env_, std::make_shared<RecordingPacketConn>());
  }
  std::shared_ptr<netio::PacketConn> videoSocket() override { return nullptr; }
  void applyIntraRefresh() override {}
  std::atomic<int> keyframes{0};

 private:
  const deskVideoEnv env_;
};

}  // namespace halvern::bridge::videotest
