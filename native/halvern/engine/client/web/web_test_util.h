// File: client/web/web_test_util.h
//
// A stand-in for the engine behind the web client's local API calls, and a
// node fixture: this node 100.64.0.1 (user 10), a peer of the same user at
// 100.64.0.2, one of another user at 100.64.0.3 and a tagged one at
// 100.64.0.4.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/web/web.h"
#include "corvcfg/node.h"
#include "net/httpclient/message.h"
#include "net/netip/netip.h"
#include "qvtime/fake_clock.h"

namespace halvern::web {

// Answers local API calls from canned in-memory state and records what the caller sent, so a test
// can set up peers, drive the web handlers, then check the edits, counters and forwarded requests.
// The constructor seeds the status and the address table that WhoIs reads; tests can change either
// afterwards. A second class supplies two callbacks for the identity check: one hands out numbered
// IDs, the other blocks on such an ID until the test completes it. Each class guards its changing
// state with its own mutex, because handlers and the test may run on different threads.
class FakeLocalClient final : public LocalClient {
 public:
  struct Seen {
    std::string method;
    std::string url;
    std::string body;
  };

  FakeLocalClient() {
    ipnstate::PeerStatus self;
    self.ID = corvcfg::StableNodeID("nSELF");
    self.NodeID = 1;
    self.UserID = 10;
    self.DNSName = "mydevice.corvnet.example.";
    self.OS = "linux";
    self.CorvaneIPs = std::vector<netip::Addr>{netip::MustParseAddr("100.64.0.1"),
                                               netip::MustParseAddr("fd7a:115c:a1e0::1")};
    st.Self = self;
    st.CorvaneIPs = self.CorvaneIPs;
    st.BackendState = "Running";
    st.Version = "1.2.3-tabc";
    addPeer("100.64.0.1", 1, "nSELF", 10);
    addPeer("100.64.0.2", 2, "nTWO", 10);
    addPeer("100.64.0.3", 3, "nTHREE", 11);
    addPeer("100.64.0.4", 4, "nFOUR", 10, {"tag:server"});
  }

  // The table is keyed by the bare address, so adding the same address again replaces the earlier
  // peer. The /32 prefix means ip must be IPv4. A tagged peer still carries its user and profile.
  void addPeer(const std::string& ip, int64_t id, const std::string& stable, int64_t user,
               std::vector<std::string> tags = {}) {
    apitype::WhoIsResponse w;
    corvcfg::Node n;
    n.ID = id;
    n.StableID = corvcfg::StableNodeID(stable);
    n.User = user;
    n.Name = stable + ".corvnet.example.";
    n.Addresses = std::vector<netip::Prefix>{netip::MustParsePrefix(ip + "/32")};
    if (!tags.empty()) n.Tags = tags;
    w.Node = n;
    corvcfg::UserProfile up;
    up.ID = user;
    up.LoginName = "user" + std::to_string(user) + "@example.com";
    w.UserProfile = up;
    // Taken only for the insert, and the constructor calls this without holding mu, which is not
    // recursive.
    std::lock_guard l(mu);
    whois[ip] = w;
  }

  void setSelfTagged() {
    std::lock_guard l(mu);
    st.Self->Tags = views::Slice<std::string>(std::make_shared<const std::vector<std::string>>(
        std::vector<std::string>{"tag:nas"}));
  }

  Result<apitype::WhoIsResponse> WhoIs(const Context&, std::string_view remote_addr) override {
    std::string ip(remote_addr);
    if (auto c = ip.rfind(':'); c != std::string::npos && ip.find('.') != std::string::npos) ip = ip.substr(0, c);
    std::lock_guard l(mu);
    auto it = whois.find(ip);
    if (it == whois.end()) return Error::New("peer not found");
    return it->second;
  }
  Result<ipnstate::Status> status(const Context&, std::string_view) override {
    std::lock_guard l(mu);
    // Once a test sets statusErr, status calls fail until it is cleared.
    if (statusErr) return statusErr;
    return st;
  }
  Result<ipn::Prefs> GetPrefs(const Context&) override {
    std::lock_guard l(mu);
    return prefs;
  }
  Result<ipn::Prefs> EditPrefs(const Context&, const ipn::MaskedPrefs& mp) override {
    std::lock_guard l(mu);
    // The edit is recorded but not applied: GetPrefs keeps returning the same prefs, so tests must
    // look at Edits().
    edits.push_back(mp);
    return prefs;
  }
  Error Start(const Context&, const ipn::Options&) override { return Error(); }
  Result<std::pair<ipn::LoginProfile, std::vector<ipn::LoginProfile>>> ProfileStatus(const Context&) override {
    return Error::New("no profiles");
  }
  Result<std::vector<corvcfg::FilterRule>> DebugPacketFilterRules(const Context&) override {
    return std::vector<corvcfg::FilterRule>{};
  }
  Result<corvcfg::ClientVersion> CheckUpdate(const Context&) override { return Error::New("no update check"); }
  Error IncrementCounter(const Context&, std::string_view name, int64_t) override {
    std::lock_guard l(mu);
    // Names are kept in call order with repeats; the delta is dropped.
    counters.emplace_back(name);
    return Error();
  }
  Result<std::shared_ptr<BusWatcher>> WatchIPNBus(const Context&, ipn::NotifyWatchOpt) override {
    return Error::New("no bus");
  }
  Error StartLoginInteractive(const Context&) override { return Error(); }
  Result<httpclient::Response> DoLocalRequest(httpclient::Request req) override {
    Seen s{req.method, req.url.String(), ""};
    if (req.body) {
      // Reads at most 1 MiB, before taking mu so that a slow body doesn't block other calls. If
      // the read fails, the request is still recorded, with an empty body.
      Result<std::string> b = httpclient::ReadAll(*req.body, 1 << 20);
      if (b.ok()) s.body = *b;
    }
    {
      std::lock_guard l(mu);
      proxied.push_back(s);
    }
    httpclient::Response res;
    res.status_code = 200;
    res.status = "200 OK";
    res.header.Set("Content-Type", "text/plain");
    res.body = httpclient::StringBody("local answer");
    return res;
  }

  std::vector<ipn::MaskedPrefs> Edits() {
    std::lock_guard l(mu);
    return edits;
  }
  std::vector<Seen> Proxied() {
    std::lock_guard l(mu);
    return proxied;
  }

  // Guards the fields below. Don't call Edits() or Proxied() while holding it, as they lock it
  // themselves.
  std::mutex mu;
  ipnstate::Status st;
  Error statusErr;
  ipn::Prefs prefs;
  std::map<std::string, apitype::WhoIsResponse> whois;
  std::vector<ipn::MaskedPrefs> edits;
  std::vector<std::string> counters;
  std::vector<Seen> proxied;
};

// The coordination server's side of the identity check: every check waits
// until Complete is called for its ID (or its request ends).
class FakeIdentityCheck {
 public:
  // The callback captures this, so the object must outlive it. Unsupported is tested before
  // failing and wins if both are set. Neither error uses up a number, so the first success is
  // "check1".
  NewAuthURLFunc NewFunc() {
    return [this](const Context&, corvcfg::NodeID src) -> Result<WebClientAuthResponse> {
      std::lock_guard l(mu_);
      if (unsupported_) return MakeError<CheckNotSupportedError>("404 page not found");
      if (failing_) return Error::New("failed request: 500 boom");
      WebClientAuthResponse a;
      a.ID = "check" + std::to_string(++n_);
      a.URL = "https://control.example/webclient/check/" + a.ID;
      sources_.push_back(src.value());
      return a;
    };
  }
  WaitAuthURLFunc WaitFunc() {
    return [this](const Context& ctx, const std::string& id, corvcfg::NodeID) -> Result<WebClientAuthResponse> {
      std::unique_lock l(mu_);
      // Completion is tested before the context, so an ID completed earlier returns at once, even
      // if the request has ended.
      while (!done_.contains(id)) {
        if (ctx.IsDone()) return ctx.Err();
        // Waiting releases mu_, which lets Complete in. The 20 ms limit is needed because the
        // context ending doesn't signal cv_.
        cv_.wait_for(l, std::chrono::milliseconds(20));
      }
      WebClientAuthResponse a;
      a.ID = id;
      a.Complete = true;
      return a;
    };
  }
  void Complete(const std::string& id) {
    std::lock_guard l(mu_);
    // The entry is never removed, so later waits on this ID succeed too.
    done_[id] = true;
    // Wakes all waiters, since they may be waiting on different IDs and each must recheck its own.
    cv_.notify_all();
  }
  void SetUnsupported() {
    std::lock_guard l(mu_);
    unsupported_ = true;
  }
  void SetFailing() {
    std::lock_guard l(mu_);
    failing_ = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
  bool unsupported_ = false;
  bool failing_ = false;
  std::map<std::string, bool> done_;
  std::vector<int64_t> sources_;
};

}  // namespace halvern::web
