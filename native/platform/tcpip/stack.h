// File: platform/tcpip/stack.h
//
// `Stack`: one instance of the userspace TCP/IP stack. Several may live in
// one process. A stack has network interfaces (NICs), each over one
// `LinkEndpoint`, with addresses that can be added and removed at run time;
// a NIC in promiscuous mode accepts packets for any destination address. A
// route table picks the NIC for outbound packets.
//
// Protocols: IPv4 and IPv6 (with fragment reassembly on input), ICMPv4 and
// ICMPv6 echo, UDP, and TCP. Segments and datagrams that match no endpoint go
// to the default handler of their protocol when one is set (see
// tcp_forwarder.h and udp_forwarder.h), else TCP answers with RST and UDP
// drops them.
//
// Threads: links deliver on their own tasks; user calls come from any task.
// Timers run on the stack's `qvtime::Clock`, so tests drive them with a fake
// clock; on the system clock (the default) their functions run on tasks of the
// stack's own. No stack lock is held while calling a link, a handler or user
// code. Close ends every task the stack started, its links' included.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "platform/tcpip/address.h"
#include "platform/tcpip/buffer_budget.h"
#include "platform/tcpip/ip.h"
#include "platform/tcpip/link_endpoint.h"
#include "platform/tcpip/reassembly.h"
#include "platform/tcpip/tcp_syn_cookie.h"
#include "qvtime/clock.h"
#include "runtime/callback_pool.h"
#include "runtime/context.h"

namespace halvern::tcpip {

class TcpEndpoint;
class TcpListener;
class UdpEndpoint;
struct TcpSegment;

// TCP behaviour shared by every connection of a stack.
struct TcpSettings {
  std::string congestion_control = "reno";  // "reno" or "cubic"
  bool rack = false;                        // time-based loss detection (see tcp_endpoint.h)
  bool sack = true;
  bool timestamps = true;
  bool window_scaling = true;
  bool no_delay = true;  // Nagle off by default, as the engine's connections expect
  size_t rcv_buf_min = 4096, rcv_buf_default = 1 << 20, rcv_buf_max = 8 << 20;
  size_t snd_buf_min = 4096, snd_buf_default = 1 << 20, snd_buf_max = 6 << 20;
  // A connection's buffers start at `buf_start` bytes each way and double,
  // up to the default sizes above, whenever the peer (receiving) or the
  // writer (sending) fills them, while all connections of the stack together
  // claim at most `buf_budget` bytes (buffer_budget.h). A size set on an
  // endpoint is taken at once and stays.
  size_t buf_start = 16 << 10;
  size_t buf_budget = 64 << 20;
  Duration min_rto = 200 * kMillisecond;
  Duration delayed_ack = 40 * kMillisecond;
  Duration time_wait = 60 * kSecond;       // 2 * MSL
  Duration fin_wait2_timeout = 60 * kSecond;
  Duration keepalive_idle = 2 * kHour;     // RFC 9293 section 3.8.4: at least two hours
  Duration keepalive_interval = 75 * kSecond;
  int keepalive_count = 9;
  int syn_retries = 6;
  int max_retries = 15;
  // Retransmissions and zero-window probes of a connection the user has
  // closed (an orphan) before it is given up, as Linux's tcp_orphan_retries.
  int orphan_retries = 8;
};

struct StackOptions {
  std::shared_ptr<qvtime::Clock> clock;  // default: the system clock
  TcpSettings tcp;
  uint64_t seed = 0;  // for ISNs and ports; 0 takes a random seed
  Reassembler::Options reassembly;
};

struct Route {
  IpAddress destination;
  int prefix_len = 0;
  int nic = 0;
};

// Counters, readable at any time.
struct StackStats {
  std::atomic<uint64_t> packets_received{0};
  std::atomic<uint64_t> packets_sent{0};
  std::atomic<uint64_t> malformed_packets{0};
  std::atomic<uint64_t> dropped_not_for_us{0};
  std::atomic<uint64_t> bad_checksum{0};
  std::atomic<uint64_t> fragments_reassembled{0};
  // Datagrams waiting for fragments and the memory charged to them (gauges).
  std::atomic<uint64_t> reassembly_pending{0};
  std::atomic<uint64_t> reassembly_bytes{0};
  std::atomic<uint64_t> icmp_echo_replies{0};
  std::atomic<uint64_t> tcp_resets_sent{0};
  std::atomic<uint64_t> tcp_retransmits{0};
  std::atomic<uint64_t> tcp_timeouts{0};
  std::atomic<uint64_t> tcp_active_opens{0};
  std::atomic<uint64_t> tcp_passive_opens{0};
  std::atomic<uint64_t> tcp_syn_cookies_sent{0};
  std::atomic<uint64_t> tcp_syn_cookies_accepted{0};
  std::atomic<uint64_t> tcp_forward_max_in_flight_drop{0};
  std::atomic<uint64_t> udp_no_port{0};
  std::atomic<uint64_t> link_write_errors{0};
};

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  // Handler for a segment or datagram that matches no endpoint: the identifier
  // (local = the packet's destination) and the whole IP packet. Returns
  // whether it dealt with the packet.
  using TransportHandler = std::function<bool(const TransportId&, const PacketBufferPtr&)>;

  static std::shared_ptr<Stack> New(StackOptions opts = {});
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // NICs.
  Error CreateNIC(int id, std::shared_ptr<LinkEndpoint> link) HV_EXCLUDES(mu_);
  Error RemoveNIC(int id) HV_EXCLUDES(mu_);
  Error SetPromiscuousMode(int nic, bool on) HV_EXCLUDES(mu_);
  Error AddAddress(int nic, const IpAddress& a, int prefix_len) HV_EXCLUDES(mu_);
  Error RemoveAddress(int nic, const IpAddress& a) HV_EXCLUDES(mu_);
  // The addresses of a NIC with their prefix lengths.
  std::vector<std::pair<IpAddress, int>> Addresses(int nic) HV_EXCLUDES(mu_);
  void SetRouteTable(std::vector<Route> routes) HV_EXCLUDES(mu_);

  // Protocol options.
  Error SetCongestionControl(std::string_view name) HV_EXCLUDES(mu_);
  void SetRack(bool on) HV_EXCLUDES(mu_);
  Error SetTcpReceiveBufferRange(size_t min, size_t def, size_t max) HV_EXCLUDES(mu_);
  Error SetTcpSendBufferRange(size_t min, size_t def, size_t max) HV_EXCLUDES(mu_);
  TcpSettings tcp_settings() HV_EXCLUDES(mu_);
  void SetTcpDefaultHandler(TransportHandler h) HV_EXCLUDES(mu_);
  void SetUdpDefaultHandler(TransportHandler h) HV_EXCLUDES(mu_);

  // Whether an endpoint of protocol (kProtoTCP/kProtoUDP) would take a packet
  // with this identifier.
  bool FindTransportEndpoint(uint8_t protocol, const TransportId& id) HV_EXCLUDES(mu_);

  // TCP. `local` may be none or unspecified (the stack picks a source
  // address); port 0 picks an ephemeral port. Blocks until the handshake
  // completes, fails, or ctx ends.
  Result<std::shared_ptr<TcpEndpoint>> DialTcp(const Context& ctx, const IpAddress& local, uint16_t local_port,
                                               const IpAddress& remote, uint16_t remote_port);
  // Starts an active open and returns at once; wait on the endpoint's
  // handshake_done() for the result.
  Result<std::shared_ptr<TcpEndpoint>> ConnectTcp(const IpAddress& local, uint16_t local_port,
                                                  const IpAddress& remote, uint16_t remote_port);
  // Listens on (local, port); an unspecified local address of a family takes
  // every address of that family (and, on a promiscuous NIC, any address).
  Result<std::shared_ptr<TcpListener>> ListenTcp(const IpAddress& local, uint16_t port, int backlog = 1024);

  // UDP: an unbound endpoint of the family of `family_of` (IPv4 or IPv6).
  Result<std::shared_ptr<UdpEndpoint>> NewUdpEndpoint(bool ipv6);

  // Feeds a packet in as if a link of NIC `nic` had received it.
  void InjectInbound(int nic, const PacketBufferPtr& pkt);
  // Writes a complete IP packet to the link the route table picks for its
  // destination.
  Error WriteRawPacket(const PacketBufferPtr& pkt);

  // Ends every endpoint, detaches and closes every link and stops every
  // timer; returns once the tasks of all of them have ended. The stack refuses
  // new work afterwards. Not to be called from a delivery or timer callback.
  void Close();

  const StackStats& stats() const { return stats_; }
  qvtime::Clock& clock() { return *clock_; }
  std::shared_ptr<qvtime::Clock> clock_ptr() { return clock_; }

  // ---- Internal interface for the protocol endpoints. ----

  // Picks the NIC link and (when `*src` is none or unspecified) the source
  // address for sending to dst.
  Result<std::shared_ptr<LinkEndpoint>> FindRoute(const IpAddress& dst, IpAddress* src) HV_EXCLUDES(mu_);
  // Sends finished IP packets on a link; never called under an endpoint lock.
  void Transmit(LinkEndpoint& link, std::span<const PacketBufferPtr> pkts);
  uint16_t NextIpv4Id() { return static_cast<uint16_t>(ipv4_id_.fetch_add(1, std::memory_order_relaxed)); }
  // RFC 6528 initial sequence number for the connection.
  uint32_t NewIsn(const TransportId& id);
  uint64_t Random64() HV_EXCLUDES(rand_mu_);
  // Time since the stack started, from the clock's monotonic reading: TCP
  // timestamps and cookie slots must not follow wall-clock steps.
  Duration Uptime() { return clock_->Since(epoch_); }
  // Per-connection offset of TCP timestamps (RFC 7323 section 7.1), the same
  // for every endpoint of one four-tuple.
  uint32_t TcpTimestampOffset(const TransportId& id) const;
  const SynCookies& syn_cookies() const { return syn_cookies_; }
  // What the TCP connections' buffers claim together.
  BufferBudget& tcp_buffers() { return tcp_buffers_; }

  // Registration of TCP endpoints by four-tuple and of listeners.
  Error RegisterTcp(const TransportId& id, std::shared_ptr<TcpEndpoint> ep) HV_EXCLUDES(mu_);
  void UnregisterTcp(const TransportId& id, const TcpEndpoint* ep) HV_EXCLUDES(mu_);
  void UnregisterListener(const IpAddress& local, uint16_t port, const TcpListener* l) HV_EXCLUDES(mu_);
  Error RegisterUdp(const std::shared_ptr<UdpEndpoint>& ep, const TransportId& id, bool connected)
      HV_EXCLUDES(mu_);
  void UnregisterUdp(const TransportId& id, bool connected, const UdpEndpoint* ep) HV_EXCLUDES(mu_);
  // An unused ephemeral port for the protocol.
  Result<uint16_t> PickEphemeralPort(uint8_t protocol) HV_EXCLUDES(mu_);

  // Sends a RST answering seg (RFC 9293 section 3.10.7.1).
  void SendResetFor(const IpPacket& ip, const TcpSegment& seg);
  // Parses the TCP segment of an IP packet (checksum checked unless the
  // buffer is marked validated).
  bool ParseTcp(const IpPacket& ip, bool validated, TcpSegment* out);
  // Whether the stack has been closed.
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  StackStats& mutable_stats() { return stats_; }

 private:
  class NicDispatcher;
  struct Nic {
    int id = 0;
    std::shared_ptr<LinkEndpoint> link;
    std::unique_ptr<NicDispatcher> dispatcher;
    std::vector<std::pair<IpAddress, int>> addresses;
    bool promiscuous = false;
  };
  struct PortKey {
    IpAddress address;  // unspecified: any address of the family
    uint16_t port;
    friend bool operator==(const PortKey& a, const PortKey& b) { return a.port == b.port && a.address == b.address; }
  };
  struct PortKeyHash {
    size_t operator()(const PortKey& k) const { return k.address.Hash() * 131 + k.port; }
  };

  explicit Stack(StackOptions opts);
  void DeliverNetworkPacket(int nic, uint16_t protocol, const PacketBufferPtr& pkt) HV_EXCLUDES(mu_);
  void HandleIp(int nic, IpPacket& ip, const PacketBufferPtr& pkt, bool validated) HV_EXCLUDES(mu_);
  void HandleTcp(const IpPacket& ip, const PacketBufferPtr& pkt, bool validated) HV_EXCLUDES(mu_);
  void HandleUdp(const IpPacket& ip, const PacketBufferPtr& pkt, bool validated) HV_EXCLUDES(mu_);
  void HandleIcmp(int nic, const IpPacket& ip, bool validated) HV_EXCLUDES(mu_);
  bool AcceptsLocked(const Nic& nic, const IpAddress& dst) const HV_REQUIRES_SHARED(mu_);
  bool IsLocalAddressLocked(const IpAddress& a) const HV_REQUIRES_SHARED(mu_);
  std::shared_ptr<TcpListener> FindListenerLocked(const IpAddress& local, uint16_t port) const
      HV_REQUIRES_SHARED(mu_);
  std::shared_ptr<UdpEndpoint> FindUdpLocked(const TransportId& id) const HV_REQUIRES_SHARED(mu_);

  friend class TcpListener;
  friend class UdpEndpoint;

  // Runs the system clock's timer functions; none with a given clock.
  const std::shared_ptr<CallbackPool> timer_pool_;
  const std::shared_ptr<qvtime::Clock> clock_;
  StackStats stats_;
  std::atomic<bool> closed_{false};
  std::atomic<uint32_t> ipv4_id_{1};
  uint64_t isn_secret_[2] = {0, 0};
  const Time epoch_;
  const SynCookies syn_cookies_;
  BufferBudget tcp_buffers_;

  Mutex rand_mu_;
  uint64_t rand_state_ HV_GUARDED_BY(rand_mu_) = 0;

  Mutex frag_mu_;
  Reassembler reassembler_ HV_GUARDED_BY(frag_mu_);

  mutable RWMutex mu_;
  TcpSettings tcp_ HV_GUARDED_BY(mu_);
  std::unordered_map<int, std::unique_ptr<Nic>> nics_ HV_GUARDED_BY(mu_);
  std::vector<Route> routes_ HV_GUARDED_BY(mu_);
  TransportHandler tcp_default_ HV_GUARDED_BY(mu_);
  TransportHandler udp_default_ HV_GUARDED_BY(mu_);
  std::unordered_map<TransportId, std::shared_ptr<TcpEndpoint>> tcp_conns_ HV_GUARDED_BY(mu_);
  std::unordered_map<PortKey, std::shared_ptr<TcpListener>, PortKeyHash> tcp_listeners_ HV_GUARDED_BY(mu_);
  std::unordered_map<TransportId, std::weak_ptr<UdpEndpoint>> udp_conns_ HV_GUARDED_BY(mu_);
  std::unordered_map<PortKey, std::weak_ptr<UdpEndpoint>, PortKeyHash> udp_bound_ HV_GUARDED_BY(mu_);
  // References per local port, so ephemeral ports are not handed out twice.
  std::vector<uint16_t> tcp_port_refs_ HV_GUARDED_BY(mu_);
  std::vector<uint16_t> udp_port_refs_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::tcpip
