// File: halvern/bridge/desktest/fake_mesh.h
//
// `FakeMesh`: mesh nodes ("nodea" and "nodeb", stable IDs "nA" and "nB", and
// outside namespaces a third, "nodec" with "nC", that runs no bridge: a
// caller of B's services other than A) for bridges in one test process,
// without an engine, root or TUN devices. Each node's mesh address is a
// loopback address 127.R.S.n (R and S random per mesh, n counting from 1): its `CorvaneIPs`, `Up`, `Status` and WhoIs name
// it, `Listen(":47661")` binds that port there, and a `Dial` leaves from the
// dialer's address, so the far end sees who called. Traffic between two nodes
// crosses the `Pump` of its direction (`Link`); outside programs reach a
// node's listener at `ListenAddr` and bypass the pumps. A stream dialled to
// a node's address must reach that node's mesh listener, which takes over
// the stream's pump state; a program of the test's own bound there instead
// would never release the dialer's reads. WhoIs knows the
// nodes by address and is scripted per node; any other address is a
// stranger. The local API's other answers (Status, Ping, DebugAction, ...)
// come from the node's `FakeApi`, as on `bridgetest::FakeMeshServer`.
//
// The other helpers of this package build on it: `TwoBridges` runs a bridge
// on each node.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "halvern/bridge/desktest/pump.h"
#include "halvern/bridge/desktest/pumped_conn.h"
#include "halvern/bridge/fake_mesh_server_test_util.h"
#include "qvtime/clock.h"

namespace halvern::desktest {

class FakeMesh;

// What WhoIs says about a node: who it is, an error, an answer without a
// node, or nothing until `ReleaseWhoIs` (or the asker's context ends).
enum class WhoIsMode { kAnswer, kError, kEmpty, kHeld };

class MeshNode final : public bridgetest::FakeMeshServer {
 public:
  // netns: the network namespace its sockets are opened in (empty: this one).
  MeshNode(FakeMesh* mesh, size_t index, std::string name, std::string id, netip::Addr addr, std::string netns = "");

  const std::string& name() const { return name_; }
  const std::string& id() const { return id_; }
  netip::Addr addr() const { return addr_; }
  size_t index() const { return index_; }
  // The node's fully qualified mesh name ("nodea.corv.test.").
  std::string DNSName() const { return name_ + ".corv.test."; }

  // Scripts.
  void SetUser(corvcfg::UserProfile user) HV_EXCLUDES(node_mu_);
  void SetTags(std::vector<std::string> tags) HV_EXCLUDES(node_mu_);
  void SetWhoIs(WhoIsMode mode, Error err = {}) HV_EXCLUDES(node_mu_);
  void ReleaseWhoIs() HV_EXCLUDES(node_mu_);
  // The WhoIs answer for this node.
  apitype::WhoIsResponse Identity() HV_EXCLUDES(node_mu_);
  // Sees every datagram this node's mesh packet sockets send from now on
  // (none: nothing); it runs on the sender's task.
  void SetDatagramTap(DatagramTap tap) HV_EXCLUDES(node_mu_);

  // The size the installed send-buffer function gives `port` (0 without one).
  int64_t SendBufferFor(uint16_t port) HV_EXCLUDES(node_mu_);
  // SO_SNDBUF as the kernel reports it on the listener of `port` (accepted
  // connections inherit it); 0 when the function gave that port none.
  int AppliedSendBuffer(uint16_t port) HV_EXCLUDES(node_mu_);
  // "ip:port" of this node's listener on `port`, for outside programs;
  // empty when nothing listens there.
  std::string ListenAddr(uint16_t port) HV_EXCLUDES(node_mu_);

  Result<apitype::WhoIsResponse> WhoIs(const Context& ctx, std::string_view addr) override HV_EXCLUDES(node_mu_);
  Result<std::shared_ptr<netio::Conn>> Dial(const Context& ctx, std::string_view network,
                                            std::string_view addr) override;
  Result<std::shared_ptr<netio::Listener>> Listen(std::string_view network, std::string_view addr) override
      HV_EXCLUDES(node_mu_);
  Result<std::shared_ptr<netio::PacketConn>> ListenMeshPacket(std::string_view network,
                                                              std::string_view addr) override;
  void SetTCPSendBufferForPort(std::function<int64_t(uint16_t port)> f) override HV_EXCLUDES(node_mu_);

 private:
  class Listener;
  // The port of ":port" or "ip:port" (the ip must be this node's).
  Result<uint16_t> LocalPort(std::string_view addr) const;
  // Runs a socket's opening in the node's namespace.
  Error InNetns(const std::function<Error()>& open) const;

  FakeMesh* const mesh_;
  const size_t index_;
  const std::string name_, id_;
  const netip::Addr addr_;
  const std::string netns_;
  Mutex node_mu_;
  corvcfg::UserProfile user_ HV_GUARDED_BY(node_mu_);
  std::vector<std::string> tags_ HV_GUARDED_BY(node_mu_);
  WhoIsMode whois_mode_ HV_GUARDED_BY(node_mu_) = WhoIsMode::kAnswer;
  Error whois_err_ HV_GUARDED_BY(node_mu_);
  DoneChan whois_release_ HV_GUARDED_BY(node_mu_){0};
  bool whois_released_ HV_GUARDED_BY(node_mu_) = false;
  std::function<int64_t(uint16_t)> send_buffer_ HV_GUARDED_BY(node_mu_);
  DatagramTap datagram_tap_ HV_GUARDED_BY(node_mu_);
  std::map<uint16_t, int> applied_send_buffer_ HV_GUARDED_BY(node_mu_);
  std::set<uint16_t> listening_ HV_GUARDED_BY(node_mu_);
};

// Nodes whose sockets live in two network namespaces (such as the ends of an
// `nstest::CreateNamespacePair`), at those namespaces' addresses, so that
// their traffic crosses a real link that `tc` can shape.
struct MeshNamespaces {
  std::string ns_a, ns_b;
  netip::Addr addr_a, addr_b;
};

class FakeMesh {
 public:
  // Pumps run on `clock` (none: the system clock) and draw from `seed`.
  explicit FakeMesh(std::shared_ptr<qvtime::Clock> clock = nullptr, uint64_t seed = 1,
                    std::optional<MeshNamespaces> netns = std::nullopt);
  FakeMesh(const FakeMesh&) = delete;
  FakeMesh& operator=(const FakeMesh&) = delete;

  const std::shared_ptr<MeshNode>& a() const { return nodes_[0]; }
  const std::shared_ptr<MeshNode>& b() const { return nodes_[1]; }
  const std::shared_ptr<MeshNode>& c() const { return nodes_.at(2); }  // none with namespaces
  const std::vector<std::shared_ptr<MeshNode>>& nodes() const { return nodes_; }
  // The node with this mesh address, name, mesh name or stable ID; none.
  std::shared_ptr<MeshNode> Find(std::string_view name_or_addr) const;
  std::shared_ptr<MeshNode> At(const netip::Addr& a) const;
  // "ip:port" of `node`'s listener on `port`, for outside programs (socat,
  // curl); empty when nothing listens there.
  static std::string ListenAddr(MeshNode& node, uint16_t port) { return node.ListenAddr(port); }
  // The pump from one node to another (made on first use).
  std::shared_ptr<Pump> Link(const MeshNode& from, const MeshNode& to) HV_EXCLUDES(mu_);
  // A bridge's factory that hands out `node` (for BridgeOptions.new_server).
  static bridge::MeshServerFactory ServerFactory(std::shared_ptr<MeshNode> node);

 private:
  friend class MeshNode;
  using FlowKey = std::pair<std::string, std::string>;  // (dialer, acceptor) "ip:port"
  void AddPending(const FlowKey& k, std::shared_ptr<StreamLink> link) HV_EXCLUDES(mu_);
  std::shared_ptr<StreamLink> TakePending(const FlowKey& k) HV_EXCLUDES(mu_);

  const std::shared_ptr<qvtime::Clock> clock_;
  const uint64_t seed_;
  // The socket that holds the nodes' loopback block, released after them.
  struct BlockClaim {
    int fd = -1;
    ~BlockClaim();
  } block_claim_;
  std::vector<std::shared_ptr<MeshNode>> nodes_;
  Mutex mu_;
  std::map<std::pair<size_t, size_t>, std::shared_ptr<Pump>> pumps_ HV_GUARDED_BY(mu_);
  // Streams dialled between nodes that their acceptor has not taken yet.
  std::map<FlowKey, std::shared_ptr<StreamLink>> pending_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::desktest
