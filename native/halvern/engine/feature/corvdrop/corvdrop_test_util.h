// Test support for Corvdrop: temporary roots and small file helpers.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/basetest/temp_dir.h"

namespace halvern::corvdrop {

// A directory removed with everything in it when the test ends.
class TempRoot {
 public:
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& data) const {
    // Replaces any earlier content. The temporary stream is closed at the end of the statement, so
    // the data can be read back at once.
    std::ofstream(path(name), std::ios::binary) << data;
  }
  // A missing file reads as an empty string, just like an empty file; use exists to tell them
  // apart.
  std::string read(const std::string& name) const {
    std::ifstream f(path(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // symlink_status does not follow links, so a dangling symlink counts as existing.
  bool exists(const std::string& name) const { return std::filesystem::exists(std::filesystem::symlink_status(path(name))); }

 private:
  // Must stay above dir_, which is initialised from it.
  basetest::TempDir tmp_{"corvdrop-test"};
  std::string dir_ = tmp_.str();
};

}  // namespace halvern::corvdrop

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "net/httpapi/httpapi.h"
#include "net/netio/conn.h"

namespace halvern::corvdrop {

// Gives `head`, then waits until Release before giving `tail` and the end.
class gateBody final : public httpapi::Body {
 public:
  gateBody(std::string head, std::string tail) : head_(std::move(head)), tail_(std::move(tail)) {}
  // The first Read marks the gate as reached and hands out head; later ones block until Release,
  // then drain tail over as many calls as the buffers need and end with EOF. With an empty head
  // the first Read itself blocks. After 30 seconds a blocked Read goes on as if released.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    if (!headDone_) {
      headDone_ = true;
      reached_ = true;
      cv_.notify_all();
      if (!head_.empty()) return copy(head_, buf);
    }
    // A hang guard only.
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return released_; });
    if (tail_.empty()) return netio::ErrEOF();
    return copy(tail_, buf);
  }
  Error Close() override { return Error(); }
  // Returns once the first Read has begun, so a test can act in the middle of a transfer. It also
  // returns after 30 seconds without saying so.
  void WaitReached() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return reached_; });
  }
  // The gate stays open afterwards, so calling this before the reader arrives works too.
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Moves bytes out of s: a 3-byte buffer and "hello" give "hel" and leave "lo". Read relies on
  // the erasing to see when tail is used up. Call with mu_ held.
  static size_t copy(std::string& s, std::span<uint8_t> buf) {
    const size_t n = std::min(buf.size(), s.size());
    std::memcpy(buf.data(), s.data(), n);
    s.erase(0, n);
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string head_, tail_;
  bool headDone_ = false, reached_ = false, released_ = false;
};

}  // namespace halvern::corvdrop

#include <map>
#include <set>
#include <typeindex>
#include <vector>

#include "base/mutex.h"
#include "corvcfg/node.h"
#include "feature/corvdrop/extension.h"
#include "ipn/ipnext/ipnext.h"
#include "ipn/peerapi/backend.h"
#include "ipn/peerapi/peerapi.h"
#include "qvtime/clock.h"

namespace halvern::corvdrop {

class FakeSafeBackend final : public ipnext::SafeBackend {
 public:
  // A null clock selects the real one; pass a fake to control time in a test.
  explicit FakeSafeBackend(std::string varRoot, std::shared_ptr<qvtime::Clock> clock = nullptr)
      : varRoot_(std::move(varRoot)), clock_(clock ? std::move(clock) : std::make_shared<qvtime::StdClock>()) {}
  std::shared_ptr<qvtime::Clock> Clock() override { return clock_; }
  // Null, so code run against this fake must not use the system object.
  qvd::System* Sys() override { return nullptr; }
  std::string CorvaneVarRoot() override { return varRoot_; }

 private:
  std::string varRoot_;
  std::shared_ptr<qvtime::Clock> clock_;
};

// Answers from its public fields, which have no lock: fill them before other threads use the fake.
class FakeNodeBackend final : public ipnext::NodeBackend {
 public:
  std::vector<corvcfg::NodeView> AppendMatchingPeers(std::vector<corvcfg::NodeView> base,
                                                     const PeerPredicate& pred) override {
    // Matches go after what base already holds, in the order of peers.
    for (const auto& p : peers) {
      if (pred(p)) base.push_back(p);
    }
    return base;
  }
  std::shared_ptr<const corvcfg::ZUZUMap> ZUZUMap() override { return nullptr; }
  std::string PeerAPIBase(const corvcfg::NodeView& peer) override {
    auto it = urls.find(peer->StableID.str());
    // A peer without an entry in urls gets an empty string, which PeerHasPeerAPI takes as having
    // no peer API.
    return it == urls.end() ? "" : it->second;
  }
  std::optional<corvcfg::PeerCapMap> PeerCaps(const netip::Addr&) override { return std::nullopt; }
  bool PeerHasCap(const corvcfg::NodeView& peer, const corvcfg::peercap::Cap& cap) override {
    // Only the file sharing target capability is ever granted, and only to a valid node whose
    // stable ID is in targetCaps; a query for another capability is false.
    return peer.Valid() && targetCaps.count(peer->StableID.str()) && cap.str() == capFileSharingTarget();
  }
  bool PeerHasPeerAPI(const corvcfg::NodeView& peer) override { return !PeerAPIBase(peer).empty(); }
  std::vector<corvcfg::NodeView> Peers() override { return peers; }
  corvcfg::NodeView Self() override { return self; }

  std::vector<corvcfg::NodeView> peers;
  std::map<std::string, std::string> urls;  // by stable ID
  std::set<std::string> targetCaps;         // stable IDs holding the target capability
  corvcfg::NodeView self;
};

// Plays both the host and its profile services, which is why Profiles returns the object itself.
// Extensions is empty and the reconfigure and profile switch calls do nothing.
class FakeHost final : public ipnext::Host, public ipnext::ProfileServices {
 public:
  ipnauth::AuditLogFunc AuditLogger() override { return nullptr; }
  void AuthReconfigAsync() override {}
  std::vector<std::shared_ptr<ipnext::Extension>> Extensions() override { return {}; }
  ipnext::Hooks& Hooks() override { return hooks; }
  std::shared_ptr<ipnext::NodeBackend> NodeBackend() override { return nb; }
  ProfileServices& Profiles() override { return *this; }
  // Recorded before the call returns, so a test need not wait once the sending code has run.
  void SendNotifyAsync(const ipn::Notify& n) override {
    MutexLock l(mu);
    notes.push_back(n);
  }
  ipn::PrefsView CurrentPrefs() override { return {}; }
  std::pair<ipn::LoginProfileView, ipn::PrefsView> CurrentProfileState() override { return {profile, {}}; }
  void SwitchToBestProfileAsync(std::string) override {}

  // Returns a copy, so a test can go through it while more notifications arrive.
  std::vector<ipn::Notify> notifications() {
    MutexLock l(mu);
    return notes;
  }

  ipnext::Hooks hooks;
  std::shared_ptr<FakeNodeBackend> nb = std::make_shared<FakeNodeBackend>();
  ipn::LoginProfileView profile;
  Mutex mu;
  std::vector<ipn::Notify> notes HV_GUARDED_BY(mu);
};

// uid sets both IDs: 7 gives the profile ID "p7" and the user ID 7, so profiles made with
// different uids differ in both.
inline ipn::LoginProfileView testProfile(int64_t uid, std::string login) {
  ipn::LoginProfile p;
  p.ID = "p" + std::to_string(uid);
  p.UserProfile.ID = uid;
  p.UserProfile.LoginName = std::move(login);
  return ipn::LoginProfileView(std::move(p));
}

inline corvcfg::NodeView testNode(std::string stableID, std::string name, int64_t user, bool online = true,
                                  std::vector<std::string> addrs = {}, bool fileSharing = false) {
  corvcfg::Node n;
  n.StableID = std::move(stableID);
  // Copied here because the next statement moves name away; the two lines cannot be swapped.
  n.Name = name;
  n.ComputedName = std::move(name);
  n.User = user;
  n.Online = online;
  std::vector<netip::Prefix> pfx;
  // Each entry must be a valid prefix, length included; the parse result is used without a check,
  // so a bad string is a mistake in the test.
  for (const auto& a : addrs) pfx.push_back(*netip::ParsePrefix(a));
  if (!pfx.empty()) n.Addresses = pfx;
  if (fileSharing) {
    corvcfg::NodeCapMap caps;
    // The capability is present as a key with an empty list of values.
    caps[corvcfg::nodecap::Cap(capFileSharing())] = wire::List<corvcfg::RawMessage>();
    n.CapMap = caps;
  }
  return corvcfg::NodeView(std::move(n));
}

// The peer API's backend as a receiving node's handlers see it.
class FakePeerBackend final : public peerapi::Backend {
 public:
  // Looks up by address alone: the first argument and the port play no part, so connections from
  // one address share an identity. An unlisted address is unknown.
  std::optional<WhoIsResult> WhoIs(const std::string&, const netip::AddrPort& ipp) override {
    MutexLock l(mu);
    auto it = whois.find(ipp.addr().String());
    if (it == whois.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() override { return nm; }
  std::optional<corvcfg::PeerCapMap> PeerCaps(const netip::Addr& src) override {
    MutexLock l(mu);
    auto it = caps.find(src.String());
    if (it == caps.end()) return std::nullopt;
    return it->second;
  }
  bool OfferingExitNode() override { return false; }
  bool OfferingAppConnector() override { return false; }
  bool allowExitNodeDNSProxyToServeName(std::string_view) override { return false; }
  Error ObserveDNSResponse(std::span<const uint8_t>) override { return Error(); }
  std::shared_ptr<const filter::Filter> GetFilter() override { return nullptr; }
  bool OnlyNetstack() override { return false; }
  std::shared_ptr<ipnext::Extension> FindExtension(std::type_index type) override {
    // Returned only for exactly the Extension type and only once ext is set; other lookups find
    // nothing.
    if (ext && type == std::type_index(typeid(Extension))) return ext;
    return nullptr;
  }
  qvd::System* Sys() override { return nullptr; }

  // Guards whois and caps, which may change while requests run. nm and ext are outside it, so set
  // them before the first request.
  Mutex mu;
  std::map<std::string, WhoIsResult> whois HV_GUARDED_BY(mu);       // by address
  std::map<std::string, corvcfg::PeerCapMap> caps HV_GUARDED_BY(mu);  // by address
  std::shared_ptr<const netmap::NetworkMap> nm;
  std::shared_ptr<Extension> ext;
};

// One request's view of the calling peer, for handler tests.
class FakePeerAPIHandler final : public peerapi::PeerAPIHandler {
 public:
  bool CanDebug() const override { return false; }
  bool IsSelfUntagged() const override { return selfUntagged; }
  // backend must be set before a handler asks for it, as the pointer is followed unchecked.
  peerapi::Backend& LocalBackend() const override { return *backend; }
  logger::Logf Logf() const override { return logf; }
  corvcfg::NodeView Peer() const override { return peer; }
  corvcfg::PeerCapMap PeerCaps() const override { return caps; }
  netip::AddrPort RemoteAddr() const override { return remote; }
  corvcfg::NodeView Self() const override { return self; }

  bool selfUntagged = false;
  std::shared_ptr<peerapi::Backend> backend;
  logger::Logf logf;
  corvcfg::NodeView peer;
  // Separate from FakePeerBackend::caps: a test that needs both views to agree has to fill both.
  corvcfg::PeerCapMap caps;
  netip::AddrPort remote;
  corvcfg::NodeView self;
};

}  // namespace halvern::corvdrop

namespace halvern::corvdrop {

// Registers the package once per test program, before any local API handler
// exists.
inline void ensureRegistered() {
  // A static in an inline function is one object for the whole program, so the guard holds even
  // when several source files include this header.
  static std::once_flag once;
  std::call_once(once, [] { Register(); });
}

}  // namespace halvern::corvdrop
