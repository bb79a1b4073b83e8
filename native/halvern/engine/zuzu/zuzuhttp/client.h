// File: zuzu/zuzuhttp/client.h
//
// The relay client the engine uses: one Client per relay region. It keeps
// at most one live connection to one node of the region and builds it on
// demand (the first Send or RecvDetail after creation or after a broken
// connection): pick a node, race its IPv4 and IPv6 addresses (or go through
// an HTTP proxy), TLS under the node's certificate rules, an HTTP/1.1
// upgrade (or fast start when the meta certificate names the server's key),
// then a frame client.
//
// Threads: one task runs RecvDetail, any may run the rest. A connect runs
// outside the client mutex: callers that need a connection while one is
// being dialed wait for that dial instead of dialing twice, and everything
// else (pings, pongs, the home flag) goes on meanwhile. Failed dials back
// off (growing to 5 s): until the next dial is due, Send fails at once and
// RecvDetail and Connect wait, so a busy sender cannot dial once a packet.
// Close ends a connect in progress.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "corvcfg/zuzu.h"
#include "health/health.h"
#include "net/httpclient/url.h"
#include "net/netmon/monitor.h"
#include "net/dnscache/resolver.h"
#include "net/netio/system_resolver.h"
#include "net/netns/netns.h"
#include "net/tlsconn/config.h"
#include "net/tlsconn/conn.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/waitgroup.h"
#include "types/key/node.h"
#include "types/key/zuzu.h"
#include "types/logger/logger.h"
#include "zuzu/client.h"

namespace halvern::zuzuhttp {

// "zuzuhttp.Client closed"
const Error& ErrClientClosed();

inline constexpr Duration kConnectTimeout = 10 * kSecond;
inline constexpr Duration kNodeDialTimeout = 1500 * kMillisecond;
inline constexpr Duration kIPv4Delay = 200 * kMillisecond;
inline constexpr Duration kPingTimeout = 5 * kSecond;
inline constexpr Duration kMaxDialBackoff = 5 * kSecond;

// A lock-free snapshot for LocalAddr.
struct ConnectedState {
  bool connected = false;
  bool connecting = false;
  bool closed = false;
  netip::AddrPort local_addr;
};

class AddressFamilySelector {
 public:
  virtual ~AddressFamilySelector() = default;
  virtual bool PreferIPv6() const = 0;
};

using RegionFunc = std::function<std::optional<corvcfg::ZUZURegion>()>;

// "region %d (%v)": ID and code, as connect errors name a region.
std::string TargetString(const corvcfg::ZUZURegion& r);
// The knob QV_DEBUG_USE_ZUZU_HTTP: relays over plain HTTP (port 3340), for
// debugging only. It exists only in builds with the development setting
// (HALVERN_DEVELOPMENT); elsewhere relays always use TLS.
bool UseHTTP();

// What DialRegionTLS hands over: the caller owns both connections.
struct RegionTLSConn {
  std::shared_ptr<tlsconn::Conn> tls;
  std::shared_ptr<netio::Conn> raw;  // the TCP connection under tls
  corvcfg::ZUZUNode node;            // the node dialed
};

class Client {
 public:
  // A client of the region getRegion returns at each connect; a missing
  // monitor aborts.
  static std::unique_ptr<Client> NewRegionClient(const key::NodePrivate& priv, logger::Logf logf,
                                                 std::shared_ptr<netmon::Monitor> mon, RegionFunc getRegion);
  // A client good only for DialRegionTLS: no key and no region of its own.
  static std::unique_ptr<Client> NewNetcheckClient(logger::Logf logf, std::shared_ptr<netmon::Monitor> mon);
  ~Client();

  // Set before first use.
  tlsconn::Config TLSConfig;  // base configuration (extra roots)
  health::Tracker HealthTracker;
  std::shared_ptr<dnscache::Resolver> DNSCache;  // kept for its owner; node dials never consult it
  key::ZUZUMesh MeshKey;
  bool IsProber = false;
  std::string AppName;
  bool WatchConnectionChanges = false;
  std::function<Context()> BaseContext;
  std::shared_ptr<qvtime::Clock> Clock;  // absent: the system clock
  // Looks up node and proxy names; absent: the process's system resolver.
  std::shared_ptr<netio::SystemResolver> Resolver;

  void SetAddressFamilySelector(std::shared_ptr<const AddressFamilySelector> s) HV_EXCLUDES(mu_);

  Error Connect(const Context& ctx) HV_EXCLUDES(mu_);

  // Ends once a connection newer than generation gen has been made (at
  // once when there is one): a reader waiting out its own back-off after a
  // failure wakes when another caller's dial gets through.
  Context ConnectedSince(int gen) HV_EXCLUDES(mu_);

  // Connects if needed; while dials back off it fails at once rather than
  // wait for the next one. ErrRateLimited (wrapped) is a packet dropped by the
  // server's rate limit; any other frame-write error also drops the
  // connection for the next call to rebuild.
  Error Send(const key::NodePublic& dst, std::span<const uint8_t> pkt) HV_EXCLUDES(mu_);
  // Dials that failed in a row: each opens a new back-off step; 0 once one
  // gets through.
  int64_t DialFailures() HV_EXCLUDES(mu_);

  struct Received {
    zuzu::ReceivedMessage msg;  // when err is nil; a packet's data is valid until the next call
    // The connection the message (or the receive error) came from; 0 when
    // no connection could be made.
    int gen = 0;
    Error err;
  };
  // The next message; a receive error drops the connection and the next call
  // connects again (generation + 1).
  Received RecvDetail() HV_EXCLUDES(mu_);

  // Waits up to 5 s (or ctx) for the server to answer one ping; needs a
  // RecvDetail loop running in another task.
  Error Ping(const Context& ctx) HV_EXCLUDES(mu_);
  Error SendPing(const zuzu::PingData& data) HV_EXCLUDES(mu_);
  Error SendPong(const zuzu::PingData& data) HV_EXCLUDES(mu_);
  void SetCanAckPings(bool v) HV_EXCLUDES(mu_);
  void NotePreferred(bool v) HV_EXCLUDES(mu_);
  Result<netip::AddrPort> LocalAddr() const HV_EXCLUDES(state_mu_);
  key::NodePublic ServerPublicKey() HV_EXCLUDES(mu_);
  Error Close() HV_EXCLUDES(mu_);

  // A TLS connection to the first reachable node of the region, under the
  // node's certificate rules, without speaking the relay protocol (the NAT
  // prober's HTTPS latency check). A dial failure is "dialRegion(<id>):
  // <cause>", a handshake failure comes unwrapped, and a ctx that ends
  // first gives ctx's error and closes what was dialed.
  Result<RegionTLSConn> DialRegionTLS(const Context& ctx, const corvcfg::ZUZURegion& region);

  // "<zuzuhttp_client.Client <server key short form> url=>", for log lines.
  std::string String() HV_EXCLUDES(mu_);

 private:
  // Runs fn on a task counted in tasks_.
  void GoCounted(std::string name, std::function<void()> fn);
  struct Dialed {
    std::shared_ptr<netio::Conn> conn;
    corvcfg::ZUZUNode node;
  };
  using FrameClient = std::shared_ptr<zuzu::Client>;

  Client(const key::NodePrivate& priv, logger::Logf logf, std::shared_ptr<netmon::Monitor> mon, RegionFunc getRegion);

  Context NewContext() const;
  // What a connection is set up with, read under the mutex when its dial
  // starts.
  struct SetUpOptions {
    bool preferred = false;
    bool can_ack_pings = false;
  };
  struct Flight;
  struct Connected {
    FrameClient client;
    std::shared_ptr<netio::Conn> tcp;
  };
  // A connection: the current one, the dial in flight, or a new dial once
  // the back-off allows; with wait_for_backoff false a back-off still
  // running is an error instead of a wait.
  Result<std::pair<FrameClient, int>> connect(const Context& ctx, std::string_view caller,
                                              bool wait_for_backoff = true) HV_EXCLUDES(mu_);
  // Dials as the flight's leader and hands the outcome to whoever waits.
  Result<std::pair<FrameClient, int>> Lead(const Context& ctx, std::string_view caller, Flight& flight,
                                           SetUpOptions opts) HV_EXCLUDES(mu_);
  // Dial, TLS, upgrade, frame client, bounded by the connect time-out;
  // errors come wrapped with caller and region.
  Result<Connected> Dial(const Context& ctx, const corvcfg::ZUZURegion& region, std::string_view caller,
                         SetUpOptions opts) HV_EXCLUDES(mu_);
  Result<FrameClient> SetUp(const Context& ctx, const corvcfg::ZUZURegion& region, std::string_view caller,
                            SetUpOptions opts, std::shared_ptr<netio::Conn>* tcp) HV_EXCLUDES(mu_);
  Result<Dialed> DialRegion(const Context& ctx, const corvcfg::ZUZURegion& region);
  Result<std::shared_ptr<netio::Conn>> DialNode(const Context& ctx, const corvcfg::ZUZUNode& n);
  Result<std::shared_ptr<netio::Conn>> DialNodeUsingProxy(const Context& ctx, const corvcfg::ZUZUNode& n,
                                                          const httpclient::URL& proxy);
  tlsconn::Config TLSConfigFor(const corvcfg::ZUZUNode& n) const;
  bool PreferIPv6() const HV_EXCLUDES(state_mu_);
  std::shared_ptr<qvtime::Clock> clock() const;
  std::shared_ptr<netio::SystemResolver> resolver() const;
  void CloseForReconnect(const FrameClient& c) HV_EXCLUDES(mu_);
  void SetState(ConnectedState s) HV_EXCLUDES(state_mu_);
  bool HandledPong(const zuzu::PingData& data) HV_EXCLUDES(mu_);

  const key::NodePrivate private_key_;
  const logger::Logf logf_;
  const std::shared_ptr<netmon::Monitor> net_mon_;
  const RegionFunc get_region_;
  const std::shared_ptr<netns::Dialer> dialer_;
  Context ctx_;
  CancelFunc cancel_ctx_;
  // Dial attempts and closers that may outlive the connect that started
  // them; the destructor waits for them.
  WaitGroup tasks_;

  mutable Mutex state_mu_;
  ConnectedState state_ HV_GUARDED_BY(state_mu_);
  std::shared_ptr<const AddressFamilySelector> addr_fam_sel_ HV_GUARDED_BY(state_mu_);

  Mutex mu_;
  bool preferred_ HV_GUARDED_BY(mu_) = false;
  bool can_ack_pings_ HV_GUARDED_BY(mu_) = false;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  std::shared_ptr<netio::Conn> net_conn_ HV_GUARDED_BY(mu_);
  FrameClient client_ HV_GUARDED_BY(mu_);
  int conn_gen_ HV_GUARDED_BY(mu_) = 0;
  std::shared_ptr<Flight> flight_ HV_GUARDED_BY(mu_);  // the dial in progress
  // Made on demand for ConnectedSince; ended and dropped at the next new
  // connection.
  Context connected_ HV_GUARDED_BY(mu_);
  CancelFunc note_connected_ HV_GUARDED_BY(mu_);
  // Dial back-off: failed dials in a row, when the next may start, and why
  // the last one failed.
  int64_t dial_failures_ HV_GUARDED_BY(mu_) = 0;
  Time next_dial_ HV_GUARDED_BY(mu_);
  Error last_dial_err_ HV_GUARDED_BY(mu_);
  key::NodePublic server_pub_key_ HV_GUARDED_BY(mu_);
  std::map<zuzu::PingData, Chan<bool>> ping_out_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::zuzuhttp
