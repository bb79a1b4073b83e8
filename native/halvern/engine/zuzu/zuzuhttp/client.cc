/*
 * Keeps one relay connection alive on demand and shares it among tasks. Send, RecvDetail and
 * Connect go through connect, which hands back the current frame client, joins the dial in flight,
 * waits out the back-off or has Lead run a new dial; Lead calls Dial and SetUp without mu_ and
 * publishes the outcome under it. Where both mutexes are held, mu_ is taken before state_mu_.
 * Frame clients are copied out under mu_ and used after it is released, so a late failure goes
 * through CloseForReconnect, which ignores a client already replaced. Ping gets its answer through
 * RecvDetail, so some task must be reading.
 */
#include "zuzu/zuzuhttp/client.h"

#include <openssl/rand.h>

#include <algorithm>

#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "net/httpclient/http1.h"
#include "net/tlsconn/conn.h"
#include "net/tlsdial/tlsdial.h"
#include "runtime/task.h"
#include "types/key/util.h"
#include "util/backoff/backoff.h"
#include "zuzu/zuzuhttp/meta_cert.h"

namespace halvern::zuzuhttp {
namespace {

constexpr size_t kMaxRefusalBody = 1024;

std::span<const uint8_t> AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

bool UseHTTP() {
#ifdef HALVERN_DEVELOPMENT
  // The function-local static registers the knob once, on the first call; later calls only ask the
  // returned function.
  static const std::function<bool()> knob = envknob::RegisterBool("QV_DEBUG_USE_ZUZU_HTTP");
  return knob();
#else
  return false;
#endif
}

std::string TargetString(const corvcfg::ZUZURegion& r) {
  return Sprintf("region %d (%v)", r.RegionID.value(), r.RegionCode);
}

const Error& ErrClientClosed() {
  // Allocated once and never destroyed, so the reference stays valid for tasks still running at
  // process exit.
  static const Error& e = *new Error(Error::New("zuzuhttp.Client closed"));
  return e;
}

std::unique_ptr<Client> Client::NewRegionClient(const key::NodePrivate& priv, logger::Logf logf,
                                                std::shared_ptr<netmon::Monitor> mon, RegionFunc getRegion) {
  HV_CHECK(mon != nullptr, "nil netMon");
  return std::unique_ptr<Client>(new Client(priv, std::move(logf), std::move(mon), std::move(getRegion)));
}

std::unique_ptr<Client> Client::NewNetcheckClient(logger::Logf logf, std::shared_ptr<netmon::Monitor> mon) {
  // With no region function Lead finds no region, so a connect on this client fails with "ZUZU
  // region not available" and arms no back-off.
  return std::unique_ptr<Client>(new Client(key::NodePrivate(), std::move(logf), std::move(mon), nullptr));
}

// dialer_ is built from the members logf_ and net_mon_, since the parameters are moved from by
// then. This relies on the header declaring dialer_ after both.
Client::Client(const key::NodePrivate& priv, logger::Logf logf, std::shared_ptr<netmon::Monitor> mon,
               RegionFunc getRegion)
    : private_key_(priv),
      logf_(std::move(logf)),
      net_mon_(std::move(mon)),
      get_region_(std::move(getRegion)),
      dialer_(netns::NewDialer(logf_, net_mon_)) {
  std::tie(ctx_, cancel_ctx_) = WithCancel(Background());
}

Client::~Client() {
  (void)Close();
  // Tasks started by GoCounted use this, so the members must stay until the last one has called
  // Done.
  tasks_.Wait();
}

void Client::GoCounted(std::string name, std::function<void()> fn) {
  tasks_.Add(1);
  GoDetached(std::move(name), [this, fn = std::move(fn)]() mutable {
    fn();
    // Its captures go while the client still exists.
    fn = nullptr;
    // Must be the last use of this: once the count drops to zero the destructor may finish.
    tasks_.Done();
  });
}

void Client::SetAddressFamilySelector(std::shared_ptr<const AddressFamilySelector> s) {
  MutexLock lock(state_mu_);
  addr_fam_sel_ = std::move(s);
}

bool Client::PreferIPv6() const {
  std::shared_ptr<const AddressFamilySelector> s;
  {
    MutexLock lock(state_mu_);
    // Copied under the lock and asked after it, so the selector's own code never runs with
    // state_mu_ held.
    s = addr_fam_sel_;
  }
  return s && s->PreferIPv6();
}

// Replaces the whole snapshot: {.connecting = true} also clears the old local address, so
// LocalAddr reports "client not connected" while a new dial runs.
void Client::SetState(ConnectedState s) {
  MutexLock lock(state_mu_);
  state_ = std::move(s);
}

Context Client::NewContext() const {
  if (!BaseContext) return Background();
  return BaseContext();
}

Error Client::Connect(const Context& ctx) { return connect(ctx, "zuzuhttp.Client.Connect").error(); }

// The dial in progress; the result is written before done closes.
struct Client::Flight {
  // Nothing is sent here. Closing it wakes each waiter, and one that arrives later finds it
  // already closed.
  DoneChan done{0};
  Result<std::pair<FrameClient, int>> result = Error::New("connect in progress");
};

Context Client::ConnectedSince(int gen) {
  MutexLock lock(mu_);
  // Comparing generations keeps a connection made just before this call from being missed. With
  // gen 1 and conn_gen_ 2 the result has already ended; with both at 1 the caller gets the shared
  // context that Lead ends at the next connection.
  if (conn_gen_ > gen) {
    auto [ended, cancel] = WithCancel(Background());
    cancel();
    return ended;
  }
  if (!note_connected_) std::tie(connected_, note_connected_) = WithCancel(Background());
  return connected_;
}

// Each pass decides under mu_ which way to go and acts after releasing it. A back-off wait loops
// instead of dialing directly, because by then another caller may have connected, started a dial
// or failed one and set a later next_dial_.
Result<std::pair<Client::FrameClient, int>> Client::connect(const Context& ctx, std::string_view caller,
                                                            bool wait_for_backoff) {
  for (;;) {
    std::shared_ptr<Flight> joined, led;
    Duration backoff{0};
    SetUpOptions opts;
    {
      MutexLock lock(mu_);
      if (closed_) return ErrClientClosed();
      if (client_) return std::make_pair(client_, conn_gen_);
      const Time now = clock()->Now();
      if (now.Before(next_dial_)) backoff = next_dial_.Sub(now);
      // Tested before the back-off, so even a caller that refuses to wait for the back-off waits
      // for a dial already running.
      if (flight_) {
        joined = flight_;
      } else if (backoff == Duration::zero()) {
        led = flight_ = std::make_shared<Flight>();
        opts = {.preferred = preferred_, .can_ack_pings = can_ack_pings_};
        SetState({.connecting = true});
      } else if (!wait_for_backoff) {
        // Lead sets next_dial_ and last_dial_err_ together, so a running back-off has a cause to
        // wrap.
        return Errorf("%s: next dial in %v, after: %w", caller, backoff, last_dial_err_);
      }
    }
    if (led) return Lead(ctx, caller, *led, opts);
    if (joined) {
      // The dial runs under the leader's context. A waiter whose own context ends leaves alone,
      // while the leader's ending fails the dial for those who joined it.
      if (Select(Recv(joined->done), Recv(ctx.Done())) == 1) return ctx.Err();
      return joined->result;
    }
    qvtime::Timer t = clock()->NewTimer(backoff);
    const int woke = Select(Recv(t.C), Recv(ctx.Done()), Recv(ctx_.Done()));
    t.ctl->Stop();
    if (woke == 1) return ctx.Err();
    if (woke == 2) return ErrClientClosed();
  }
}

Result<std::pair<Client::FrameClient, int>> Client::Lead(const Context& ctx, std::string_view caller, Flight& flight,
                                                         SetUpOptions opts) {
  // Asked anew for each dial and without mu_, so a changed region takes effect at the next
  // connect.
  const std::optional<corvcfg::ZUZURegion> region = get_region_ ? get_region_() : std::nullopt;
  Result<Connected> c = region ? Dial(ctx, *region, caller, opts) : Error::New("ZUZU region not available");
  FrameClient announce;  // the home flag changed while this dial ran
  bool preferred = false;
  Result<std::pair<FrameClient, int>> out = ErrClientClosed();
  {
    MutexLock lock(mu_);
    // Cleared in the same critical section that publishes the outcome, so a caller sees either the
    // flight or what came of it and cannot start a second dial in between.
    flight_.reset();
    if (!c.ok()) {
      out = c.error();
      // Once closed, the snapshot must stay closed, so a dial that fails late leaves it alone.
      if (!closed_) {
        SetState({});
        if (region) {  // a dial was made and failed: the next waits
          ++dial_failures_;
          next_dial_ = clock()->Now().Add(backoff::Wait(dial_failures_, kMaxDialBackoff));
          last_dial_err_ = c.error();
        }
      }
    } else if (closed_) {
      // The dial got through after Close had already run, so client_ never takes this connection;
      // it is closed on a counted task, outside mu_.
      GoCounted("zuzu-close", [tcp = c->tcp] { tcp->Close(); });
    } else {
      dial_failures_ = 0;
      next_dial_ = Time();
      last_dial_err_ = Error();
      server_pub_key_ = c->client->ServerPublicKey();
      client_ = c->client;
      net_conn_ = c->tcp;
      ++conn_gen_;
      Result<netip::AddrPort> local = client_->LocalAddr();
      SetState({.connected = true, .local_addr = local.ok() ? *local : netip::AddrPort()});
      if (note_connected_) {
        note_connected_();
        note_connected_ = nullptr;
      }
      // NotePreferred has no client to tell while a dial runs. If the flag went from false to true
      // meanwhile, opts.preferred is false and preferred_ is true, and the new client still has to
      // hear of it.
      if (preferred_ != opts.preferred) {
        announce = client_;
        preferred = preferred_;
      }
      out = std::make_pair(client_, conn_gen_);
    }
    flight.result = out;
    flight.done.Close();
  }
  // Done after mu_ is released, because CloseForReconnect takes it again.
  if (announce && announce->NotePreferred(preferred)) CloseForReconnect(announce);
  return out;
}

Result<Client::Connected> Client::Dial(const Context& parent, const corvcfg::ZUZURegion& region,
                                       std::string_view caller, SetUpOptions opts) {
  auto [ctx, cancel] = WithTimeout(parent, kConnectTimeout);
  // Close cancels the client's own context; a connect in progress gives up.
  auto stop_watch = AfterFunc(ctx_, cancel);
  std::shared_ptr<netio::Conn> tcp;
  Result<FrameClient> fc = SetUp(ctx, region, caller, opts, &tcp);
  stop_watch();
  // Read before cancel(), after which the context would report an error for a successful dial too.
  const Error ctx_err = ctx.Err();
  cancel();
  if (fc.ok()) return Connected{*fc, tcp};
  // SetUp stores the TCP connection through its pointer before the handshake, so a later failure
  // still leaves it here to be closed.
  if (tcp) GoCounted("zuzu-close", [tcp] { tcp->Close(); });  // a TLS close can block
  Error err = fc.error();
  if (ctx_err) err = Errorf("%v: %w", ctx_err, err);
  return Errorf("%s connect to %v: %w", caller, TargetString(region), err);
}

// Dials a node, shakes hands over TLS, asks for the upgrade and builds the frame client. The
// request either goes out alone and must be answered with 101, or, in fast start, shares the first
// write with the client-info frame.
Result<Client::FrameClient> Client::SetUp(const Context& ctx, const corvcfg::ZUZURegion& region,
                                          std::string_view caller, SetUpOptions opts,
                                          std::shared_ptr<netio::Conn>* tcp) {
  logf_("%s: connecting to zuzu-%d (%v)", caller, region.RegionID.value(), region.RegionCode);
  HV_ASSIGN_OR_RETURN(Dialed d, DialRegion(ctx, region));
  *tcp = d.conn;
  // Set-up is bounded by the connect's context: when it ends, the TCP
  // connection is closed under whatever is blocked on it.
  auto stop_closer = AfterFunc(ctx, [c = d.conn] { c->Close(); });
  // Disarms the closer on each way out; otherwise the cancel() in Dial would close a connection
  // that has just been set up.
  struct StopOnReturn {
    std::function<bool()> f;
    ~StopOnReturn() { f(); }
  } stop{stop_closer};

  std::shared_ptr<netio::Conn> conn = d.conn;
  MetaCert meta;
  if (UseHTTP()) {
    logf_("zuzuhttp: QV_DEBUG_USE_ZUZU_HTTP is set: connecting to %v without TLS", d.node.HostName);
  } else {
    HV_ASSIGN_OR_RETURN(auto tls, tlsconn::Client(d.conn, TLSConfigFor(d.node)));
    HV_RETURN_IF_ERROR(tls->Handshake());
    const tlsconn::ConnectionState cs = tls->State();
    // Below TLS 1.3 meta keeps its zero values, which selects the full upgrade exchange further
    // down.
    if (cs.version >= tlsconn::kVersionTLS13) meta = ParseMetaCert(cs.peer_certificates);
    conn = tls;
  }

  // The ideal node is the region's first; DialRegion found at least one.
  const corvcfg::ZUZUNode& first = **std::find_if(region.Nodes->begin(), region.Nodes->end(), [](const auto& n) {
    return static_cast<bool>(n);
  });
  std::string host = d.node.HostName;
  const int default_port = UseHTTP() ? 80 : 443;
  // The port is named only when it is set and differs from the scheme's default: relay.test with
  // port 8443 over TLS gives relay.test:8443, with 443 just relay.test. Brackets keep an IPv6
  // literal's colons apart from the port's.
  if (d.node.ZUZUPort != 0 && d.node.ZUZUPort != default_port) {
    host = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + Sprintf(":%d", d.node.ZUZUPort);
  }
  std::string head = Sprintf("GET /zuzu HTTP/1.1\r\nHost: %s\r\nUpgrade: ZUZU\r\nConnection: Upgrade\r\n", host);
  if (d.node.Name != first.Name) head += Sprintf("Ideal-Node: %s\r\n", first.Name);

  auto bw = std::make_shared<zuzu::BufWriter>(conn, zuzu::kBufferSize);
  std::shared_ptr<zuzu::BufReader> br;
  if (!meta.server_key.IsZero() && meta.version != 0) {
    // Fast start: the request waits in the writer for the client-info frame.
    head += "Zuzu-Fast-Start: 1\r\n\r\n";
    HV_RETURN_IF_ERROR(bw->Write(AsBytes(head)));
    // No HTTP response is read on this path; the reader starts directly with relay frames.
    br = std::make_shared<zuzu::BufReader>(conn, zuzu::kBufferSize);
  } else {
    head += "\r\n";
    Result<size_t> n = conn->Write(head);
    if (!n.ok()) return n.error();
    HV_ASSIGN_OR_RETURN(httpclient::Response resp, httpclient::http1::ReadResponse(conn, {}, [](bool) {}));
    if (resp.status_code != 101) {
      std::string body(kMaxRefusalBody, '\0');
      size_t got = 0;
      // Stops at kMaxRefusalBody, at the end of the body or at a read error. The error is not
      // reported, since the status and the text so far describe the refusal.
      while (got < body.size()) {
        Result<size_t> r = resp.body->Read(std::span(reinterpret_cast<uint8_t*>(body.data()) + got, body.size() - got));
        if (!r.ok()) break;
        got += *r;
      }
      body.resize(got);
      resp.body->Close();
      return Errorf("GET failed: status %v: %q", resp.status, body);
    }
    // Bytes already read past the response head belong to the relay protocol, so the new reader
    // starts with them.
    br = std::make_shared<zuzu::BufReader>(conn, zuzu::kBufferSize, AsBytes(resp.upgraded_buffered));
  }

  HV_ASSIGN_OR_RETURN(std::unique_ptr<zuzu::Client> fc,
                      zuzu::Client::New(private_key_, conn, br, bw, logf_,
                                        {.mesh_key = MeshKey,
                                         .server_pub = meta.server_key,
                                         .can_ack_pings = opts.can_ack_pings,
                                         .is_prober = IsProber,
                                         .app_name = AppName}));
  if (opts.preferred) HV_RETURN_IF_ERROR(fc->NotePreferred(true));
  if (WatchConnectionChanges) HV_RETURN_IF_ERROR(fc->WatchConnectionChanges());
  return FrameClient(std::move(fc));
}

// CertName picks the rule: after "sha256-raw:" the rest is the expected certificate hash, other
// non-empty text is the expected certificate name, and an empty one leaves the base checks for
// HostName.
tlsconn::Config Client::TLSConfigFor(const corvcfg::ZUZUNode& n) const {
  tlsconn::Config cfg = tlsdial::Config(HealthTracker, TLSConfig);
  cfg.server_name = n.HostName;
  constexpr std::string_view kHashPrefix = "sha256-raw:";
  if (n.CertName.starts_with(kHashPrefix)) {
    tlsdial::SetConfigExpectedCertHash(&cfg, n.CertName.substr(kHashPrefix.size()));
  } else if (!n.CertName.empty()) {
    tlsdial::SetConfigExpectedCert(&cfg, n.CertName);
  }
  return cfg;
}

// Leaves state_, conn_gen_ and next_dial_ alone: LocalAddr keeps giving the old address until
// another dial starts, and that dial need not wait.
void Client::CloseForReconnect(const FrameClient& c) {
  MutexLock lock(mu_);
  if (client_ != c) return;  // a newer connection already replaced it
  if (net_conn_) net_conn_->Close();
  net_conn_.reset();
  client_.reset();
}

Error Client::Send(const key::NodePublic& dst, std::span<const uint8_t> pkt) {
  // Waiting out the back-off would stall the sender's queue behind a relay
  // that is down.
  HV_ASSIGN_OR_RETURN(auto c, connect(NewContext(), "zuzuhttp.Client.Send", /*wait_for_backoff=*/false));
  Error err = c.first->Send(dst, pkt);
  if (err && !Is(err, zuzu::ErrRateLimited())) CloseForReconnect(c.first);
  return err;
}

int64_t Client::DialFailures() {
  MutexLock lock(mu_);
  return dial_failures_;
}

Client::Received Client::RecvDetail() {
  auto c = connect(NewContext(), "zuzuhttp.Client.Recv");
  if (!c.ok()) return Received{.err = c.error()};
  for (;;) {
    Result<zuzu::ReceivedMessage> m = c->first->Recv();
    if (!m.ok()) {
      CloseForReconnect(c->first);
      MutexLock lock(mu_);
      // Close makes the pending read fail with some connection error; closed_ turns that into
      // ErrClientClosed, so a reader can tell shutdown from a broken link.
      return Received{.gen = c->second, .err = closed_ ? ErrClientClosed() : m.error()};
    }
    if (auto* pong = std::get_if<zuzu::PongMessage>(&*m); pong && HandledPong(pong->data)) continue;
    return Received{std::move(*m), c->second};
  }
}

std::shared_ptr<qvtime::Clock> Client::clock() const {
  static const auto system = std::make_shared<qvtime::StdClock>();
  return Clock ? Clock : system;
}

std::shared_ptr<netio::SystemResolver> Client::resolver() const {
  return Resolver ? Resolver : netio::DefaultSystemResolver();
}

bool Client::HandledPong(const zuzu::PingData& data) {
  MutexLock lock(mu_);
  auto it = ping_out_.find(data);
  if (it == ping_out_.end()) return false;
  it->second.TrySend(true);  // room for one, and the entry goes now
  ping_out_.erase(it);
  return true;
}

Error Client::Ping(const Context& parent) {
  auto [ctx, cancel] = WithTimeout(parent, kPingTimeout, *clock());
  zuzu::PingData data;
  HV_CHECK(RAND_bytes(data.data(), static_cast<int>(data.size())) == 1, "no random bytes");
  Chan<bool> answered(1);
  {
    MutexLock lock(mu_);
    // Registered before the ping is sent, since the reader may see the pong before SendPing
    // returns.
    ping_out_[data] = answered;
  }
  Error err = SendPing(data);
  if (!err && Select(Recv(answered), Recv(ctx.Done())) == 1) err = ctx.Err();
  cancel();
  MutexLock lock(mu_);
  // Needed after a time-out or a failed send, where no pong removed the entry; after an answer it
  // finds nothing to erase.
  ping_out_.erase(data);
  return err;
}

// Unlike Send, this neither dials nor drops the connection when the write fails. SendPong works
// the same way.
Error Client::SendPing(const zuzu::PingData& data) {
  FrameClient c;
  {
    MutexLock lock(mu_);
    if (closed_) return ErrClientClosed();
    if (!client_) return Error::New("client not connected");
    c = client_;
  }
  return c->SendPing(data);
}

Error Client::SendPong(const zuzu::PingData& data) {
  FrameClient c;
  {
    MutexLock lock(mu_);
    if (closed_) return ErrClientClosed();
    if (!client_) return Error::New("not connected");
    c = client_;
  }
  return c->SendPong(data);
}

// Takes effect at the next dial, when connect copies the flag; a live connection is not told.
void Client::SetCanAckPings(bool v) {
  MutexLock lock(mu_);
  can_ack_pings_ = v;
}

void Client::NotePreferred(bool v) {
  FrameClient c;
  {
    MutexLock lock(mu_);
    if (preferred_ == v) return;
    preferred_ = v;
    c = client_;
  }
  if (c && c->NotePreferred(v)) CloseForReconnect(c);
}

Result<netip::AddrPort> Client::LocalAddr() const {
  MutexLock lock(state_mu_);
  if (state_.closed) return ErrClientClosed();
  if (state_.connected || state_.local_addr.IsValid()) return state_.local_addr;
  return Error::New("client not connected");
}

std::string Client::String() {
  return Sprintf("<zuzuhttp_client.Client %s url=%s>", key::debug32(ServerPublicKey().Raw32()), "");
}

key::NodePublic Client::ServerPublicKey() {
  MutexLock lock(mu_);
  return server_pub_key_;
}

Error Client::Close() {
  // Cancelled before mu_ is taken, which ends back-off waits and a dial in progress. Closing
  // net_conn_ then fails a blocked reader, while client_ stays set and closed_ keeps connect from
  // handing it out.
  cancel_ctx_();
  MutexLock lock(mu_);
  if (closed_) return ErrClientClosed();
  closed_ = true;
  if (net_conn_) net_conn_->Close();
  SetState({.closed = true});
  return Error();
}

}  // namespace halvern::zuzuhttp
