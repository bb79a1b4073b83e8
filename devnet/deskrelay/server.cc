#include "devnet/deskrelay/server.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace halvern::deskrelay {
namespace {

constexpr uint8_t kMagic[4] = {'V', 'R', 'L', 'Y'};
constexpr uint8_t kVersion = 1;

struct Parsed {
  Type type;
  std::span<const uint8_t> payload;
};

// The checks every party makes: magic, version and a length field that
// matches what arrived.
std::optional<Parsed> Parse(std::span<const uint8_t> d) {
  if (d.size() < kHeaderLen || d.size() > kMaxDatagram) return std::nullopt;
  if (std::memcmp(d.data(), kMagic, 4) != 0 || d[4] != kVersion) return std::nullopt;
  if ((size_t(d[6]) << 8 | d[7]) != d.size()) return std::nullopt;
  return Parsed{Type(d[5]), d.subspan(kHeaderLen)};
}

}  // namespace

std::vector<uint8_t> Frame(Type t, std::span<const uint8_t> payload) {
  const size_t n = kHeaderLen + payload.size();
  std::vector<uint8_t> d(kMagic, kMagic + 4);
  d.push_back(kVersion);
  d.push_back(uint8_t(t));
  d.push_back(uint8_t(n >> 8));
  d.push_back(uint8_t(n));
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

Server::Server(ServerOptions opts)
    : opts_(std::move(opts)), clock_(opts_.clock ? opts_.clock : std::make_shared<qvtime::StdClock>()) {}

Server::~Server() { Close(); }

size_t Server::Pairs() const {
  MutexLock l(mu_);
  return pairs_.size();
}

std::vector<Outgoing> Server::Handle(std::span<const uint8_t> datagram, const netip::AddrPort& from) {
  std::vector<Outgoing> out;
  const std::optional<Parsed> p = Parse(datagram);
  if (!p) return out;
  const Time now = clock_->Now();
  MutexLock l(mu_);
  ExpireLocked(now);
  auto pong = [&] {
    if (!drop_pongs) out.push_back({from, Frame(Type::kPong)});
  };
  switch (p->type) {
    case Type::kRegister: {
      if (p->payload.empty() || p->payload.size() - 1 > kMaxTicket) return out;
      const uint8_t role = p->payload[0];
      if ((role != 1 && role != 2) || p->payload.size() == 1) return out;
      const std::string ticket(p->payload.begin() + 1, p->payload.end());
      Register(role - 1, ticket, from, now, out);
      return out;
    }
    case Type::kKeepalive: {
      auto ep = endpoints_.find(from);
      if (ep == endpoints_.end()) return out;
      Pair& pair = pairs_[ep->second.ticket];
      pair.last_heard = now;
      pong();
      if (repeat_paired && pair.ends[0].IsValid() && pair.ends[1].IsValid()) {
        out.push_back({from, Frame(Type::kPaired)});
      }
      return out;
    }
    case Type::kData: {
      auto ep = endpoints_.find(from);
      if (ep == endpoints_.end() || drop_data) return out;
      Pair& pair = pairs_[ep->second.ticket];
      const netip::AddrPort& to = pair.ends[1 - ep->second.role];
      if (!to.IsValid()) return out;
      pair.last_heard = now;
      std::vector<uint8_t> fwd(datagram.begin(), datagram.end());
      if (corrupt_data && fwd.size() > kHeaderLen) fwd.back() ^= 0xff;
      out.push_back({to, std::move(fwd)});
      return out;
    }
    case Type::kClose:
      Forget(from);
      return out;
    default:
      return out;
  }
}

void Server::Register(int role, const std::string& ticket, const netip::AddrPort& from, Time now,
                      std::vector<Outgoing>& out) {
  auto it = pairs_.find(ticket);
  auto known = endpoints_.find(from);
  const bool same = known != endpoints_.end() && known->second.ticket == ticket && known->second.role == role;
  if (!same) {
    if (known == endpoints_.end() && FromSource(from.addr()) >= opts_.max_per_source) {
      if (opts_.logf) opts_.logf("deskrelay: %v: too many registrations from this address", from.String());
      return;
    }
    if (it == pairs_.end() && pairs_.size() >= opts_.max_pairs) {
      if (opts_.logf) opts_.logf("deskrelay: %v: pair limit (%d) reached", from.String(), opts_.max_pairs);
      return;
    }
    if (known != endpoints_.end()) Forget(from);
    it = pairs_.try_emplace(ticket).first;
    netip::AddrPort& slot = it->second.ends[role];
    if (slot.IsValid()) endpoints_.erase(slot);
    slot = from;
    endpoints_[from] = Endpoint{ticket, role};
  }
  Pair& pair = it->second;
  pair.last_heard = now;
  if (!drop_pongs) out.push_back({from, Frame(Type::kPong)});
  if (!same && pair.ends[0].IsValid() && pair.ends[1].IsValid()) {
    for (const netip::AddrPort& e : pair.ends) out.push_back({e, Frame(Type::kPaired)});
  }
}

void Server::Forget(const netip::AddrPort& ep) {
  auto it = endpoints_.find(ep);
  if (it == endpoints_.end()) return;
  auto pair = pairs_.find(it->second.ticket);
  if (pair != pairs_.end()) {
    pair->second.ends[it->second.role] = netip::AddrPort();
    if (!pair->second.ends[0].IsValid() && !pair->second.ends[1].IsValid()) pairs_.erase(pair);
  }
  endpoints_.erase(it);
}

void Server::ExpireLocked(Time now) {
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    if (now.Sub(it->second.last_heard) < opts_.idle) {
      ++it;
      continue;
    }
    for (const netip::AddrPort& e : it->second.ends) {
      if (e.IsValid()) endpoints_.erase(e);
    }
    it = pairs_.erase(it);
  }
}

size_t Server::FromSource(const netip::Addr& a) const {
  return size_t(std::count_if(endpoints_.begin(), endpoints_.end(),
                              [&](const auto& e) { return e.first.addr() == a; }));
}

Error Server::Serve(std::shared_ptr<netio::PacketConn> pc) {
  MutexLock l(mu_);
  if (loop_) return Error::New("deskrelay: already serving");
  HV_ASSIGN_OR_RETURN(Task t, TryGo("deskrelay", [this, pc] { Loop(pc); }));
  pc_ = std::move(pc);
  loop_ = std::move(t);
  return Error();
}

void Server::Loop(std::shared_ptr<netio::PacketConn> pc) {
  std::vector<uint8_t> buf(kMaxDatagram + 1);
  for (;;) {
    netip::AddrPort from;
    Result<size_t> n = pc->ReadFrom(buf, &from);
    if (!n.ok()) {
      if (Is(n.error(), netio::ErrClosed())) return;
      continue;
    }
    for (const Outgoing& o : Handle(std::span(buf).first(*n), from)) (void)pc->WriteTo(o.datagram, o.to);
  }
}

void Server::Close() {
  std::shared_ptr<netio::PacketConn> pc;
  std::optional<Task> loop;
  {
    MutexLock l(mu_);
    pc = std::move(pc_);
    loop = std::move(loop_);
    loop_.reset();
  }
  if (pc) (void)pc->Close();
  if (loop) loop->Join();
}

}  // namespace halvern::deskrelay
