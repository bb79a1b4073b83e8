#include "host/halvern/fakebridge/fake_bridge.h"

#include <thread>
#include <utility>

namespace velmora::core {

using halvern::MutexLock;

FakeBridge::~FakeBridge() {
  std::map<std::string, KeptTable> tables;
  {
    MutexLock l(mu_);
    tables.swap(tables_);
  }
  for (auto& entry : tables) entry.second.release();
}

std::vector<FakeBridge::Call> FakeBridge::Calls() {
  MutexLock l(mu_);
  return calls_;
}

size_t FakeBridge::CallCount(const std::string& op) {
  MutexLock l(mu_);
  size_t n = 0;
  for (const Call& c : calls_) n += c.op == op;
  return n;
}

void FakeBridge::SetAnswer(const std::string& op, std::string answer) {
  MutexLock l(mu_);
  answers_[op] = std::move(answer);
}

void FakeBridge::Hold(const std::string& op) {
  MutexLock l(mu_);
  held_.insert(op);
}

void FakeBridge::Release(const std::string& op) {
  MutexLock l(mu_);
  held_.erase(op);
  cv_.SignalAll();
}

bool FakeBridge::Holding(const std::string& op) {
  MutexLock l(mu_);
  return waiting_.count(op) > 0;
}

std::string FakeBridge::Record(const std::string& op, std::string args) {
  MutexLock l(mu_);
  calls_.push_back({op, std::move(args)});
  auto w = waiting_.insert(op);
  cv_.SignalAll();
  while (held_.count(op) > 0) cv_.Wait(mu_);
  waiting_.erase(w);
  auto it = answers_.find(op);
  if (it != answers_.end()) return it->second;
  if (op == "status") return R"({"state":"Stopped"})";
  if (op == "upWithTUN" || op == "down") return "";
  return R"({"ok":true})";
}

halvern::Error FakeBridge::UpWithTUN(const std::string& control_url, const std::string& auth_key,
                                     const std::string& hostname, int32_t tun_fd, int32_t mtu) {
  std::string err = Answer("upWithTUN", control_url, auth_key.empty() ? "" : "<key>", hostname, tun_fd, mtu);
  return err.empty() ? halvern::Error() : halvern::Error::New(err);
}

halvern::Error FakeBridge::Down() {
  std::string err = Answer("down");
  return err.empty() ? halvern::Error() : halvern::Error::New(err);
}

void FakeBridge::SetListenerOf(Stream s, const std::string& op, TextListener listener) {
  Record(op, "");
  MutexLock l(mu_);
  listeners_[s] = std::move(listener);
}

void FakeBridge::SetListener(TextListener listener) {
  const bool set = static_cast<bool>(listener);
  SetListenerOf(kStatus, "setListener", std::move(listener));
  // As the engine does: the current status at once, on the caller's thread.
  if (!set) return;
  const std::string doc = Status();
  TextListener l;
  {
    MutexLock lock(mu_);
    l = listeners_[kStatus];
  }
  if (l) l(doc);
}

void FakeBridge::SetCursorListener(TextListener listener) {
  SetListenerOf(kCursor, "setCursorListener", std::move(listener));
}

void FakeBridge::SetDeskViewersListener(TextListener listener) {
  SetListenerOf(kViewers, "setDeskViewersListener", std::move(listener));
}

void FakeBridge::Emit(Stream s, const std::string& doc) {
  TextListener l;
  {
    MutexLock lock(mu_);
    l = listeners_[s];
  }
  if (!l) return;
  std::thread([&] { l(doc); }).join();
}

std::unique_ptr<BridgeApi> FakeBridgeLibrary::NewBridge(const std::string& state_dir) {
  creations_++;
  {
    MutexLock l(mu_);
    state_dir_ = state_dir;
  }
  if (fail_left_.fetch_sub(1) > 0) return nullptr;
  auto b = std::make_unique<FakeBridge>();
  made_ = b.get();
  return b;
}

std::string FakeBridgeLibrary::CachedIPsJSON(const std::string& state_dir, const std::string& hostname) {
  (void)state_dir;
  (void)hostname;
  return R"({"ipv4":"100.64.0.1","ipv6":""})";
}

std::string FakeBridgeLibrary::LastStateDir() {
  MutexLock l(mu_);
  return state_dir_;
}

}  // namespace velmora::core
