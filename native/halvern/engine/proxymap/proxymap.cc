/*
 * Keeps the registrations in one map behind a mutex. Registering does not wake a waiting lookup;
 * WhoIsIPPort polls, and sees a new entry on its next attempt.
 */
#include "proxymap/proxymap.h"

#include "base/sprintf.h"

namespace halvern::proxymap {

Mapper::Mapper(std::shared_ptr<qvtime::Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<qvtime::StdClock>()) {}

Error Mapper::RegisterIPPortIdentity(const std::string& proto, const netip::AddrPort& local,
                                     const netip::Addr& mesh) {
  MutexLock lk(mu_);
  // When the key exists, emplace changes nothing and returns the existing entry, so the error
  // names the current holder and not the refused address.
  auto [it, inserted] = m_.emplace(Key{proto, local}, mesh);
  if (!inserted) {
    return Errorf("proxymap: RegisterIPPortIdentity: already registered: %v/%v=>%v", proto, local, it->second);
  }
  return Error();
}

void Mapper::UnregisterIPPortIdentity(const std::string& proto, const netip::AddrPort& local) {
  MutexLock lk(mu_);
  m_.erase(Key{proto, local});
}

std::pair<netip::Addr, bool> Mapper::WhoIsIPPort(const std::string& proto, const netip::AddrPort& local) {
  // Each wait follows the previous attempt, so attempts fall at 0, 10, 30, 80 and 180 ms.
  static constexpr Duration kWaits[] = {Duration(0), 10 * kMillisecond, 20 * kMillisecond, 50 * kMillisecond,
                                        100 * kMillisecond};
  const Key key{proto, local};
  for (const Duration wait : kWaits) {
    if (wait > Duration::zero()) {
      qvtime::Timer t = clock_->NewTimer(wait);
      t.C.Recv();
    }
    // Taken anew on each pass, so a registration can get in between attempts.
    MutexLock lk(mu_);
    if (auto it = m_.find(key); it != m_.end()) return {it->second, true};
  }
  return {netip::Addr(), false};
}

std::string Mapper::String() const {
  MutexLock lk(mu_);
  if (m_.empty()) return "no mappings";
  std::string out;
  for (const auto& [k, v] : m_) Appendf(out, "%v/%v=>%v\n", k.first, k.second, v);
  return out;
}

}  // namespace halvern::proxymap
