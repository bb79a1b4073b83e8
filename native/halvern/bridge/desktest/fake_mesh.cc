/*
 * Runs two or three mesh nodes in one process over real sockets and puts a Pump on the traffic
 * between them. `Dial` files a StreamLink under the (dialer, acceptor) address pair before it
 * connects; the target's `Accept` takes that link out, and both ends wrap their sockets in a
 * PumpedConn that shares it. Datagrams choose their pump by destination. A node's scripts and port
 * records sit under `node_mu_`, the pumps and pending links under the mesh's `mu_`. Nodes hold a
 * raw pointer to the mesh, so the mesh must outlive their use.
 */
#include "halvern/bridge/desktest/fake_mesh.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <random>
#include <span>

#include "client/local/local.h"
#include "net/netio/fd.h"
#include "net/netio/host_port.h"
#include "net/netio/socket.h"
#include "platform/nstest/nstest.h"
#include "qvtime/clock.h"

namespace halvern::desktest {
namespace {

// Test programs run side by side, each with its nodes on a random
// 127.r.s.0/24, and the nodes listen on the product's fixed ports: two
// programs on one block would take each other's connections. A block is
// held by an abstract socket named after it, which, like the loopback
// addresses, belongs to the network namespace and goes with the process.
// The socket is returned, -1 (the last block drawn, unheld) when no draw
// could be held.
int ClaimLoopbackBlock(netip::Addr* base) {
  std::random_device rd;
  std::uniform_int_distribution<int> octet(1, 254);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto r = static_cast<uint8_t>(octet(rd));
    const auto s = static_cast<uint8_t>(octet(rd));
    *base = netip::Addr::From4({127, r, s, 0});
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Gives up at once, but `*base` already holds the block just drawn, so the caller can still
    // number its nodes.
    if (fd < 0) return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Writing from the second byte leaves the first one zero, which is what makes the name
    // abstract rather than a file path.
    const int n = std::snprintf(sa.sun_path + 1, sizeof sa.sun_path - 1, "halvern-fake-mesh/127.%d.%d", r, s);
    // In an abstract name each byte within the length counts, so the length covers the leading
    // zero and the n characters and stops there. For r=10, s=20 the text has n=27 characters, and
    // 28 bytes of `sun_path` are passed. A bind that fails, as when another process holds the
    // name, leads to a new draw.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) == 0) {
      // The socket is never listened on or connected; being bound is enough to hold the name while
      // it stays open.
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

sockaddr_in ToSockaddr(const netip::AddrPort& ap) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ap.port());
  // The four bytes are already in network order and are copied as they are; only the port needs
  // `htons`. The address must be IPv4.
  const auto b = ap.addr().As4();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  return sa;
}

Result<uint16_t> ParsePort(std::string_view s) {
  // Allowing only one to five digits keeps `std::stoi` from throwing: the largest value it can see
  // is 99999. "70000" passes here and is refused by the range check below. "0" is valid and lets
  // the kernel choose when listening.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return Errorf("invalid port %q", s);
  }
  const int port = std::stoi(std::string(s));
  if (port > 65535) return Errorf("invalid port %q", s);
  return static_cast<uint16_t>(port);
}

}  // namespace

// A mesh listener: it hands streams dialled by other nodes their pumps, and
// forgets its port when closed.
class MeshNode::Listener final : public netio::Listener {
 public:
  Listener(std::shared_ptr<netio::Listener> ln, std::shared_ptr<MeshNode> node, uint16_t port)
      : ln_(std::move(ln)), node_(std::move(node)), port_(port) {}
  ~Listener() override { (void)Close(); }

  Result<std::shared_ptr<netio::Conn>> Accept() override {
    HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::Conn> c, ln_->Accept());
    const netio::Addr remote = c->RemoteAddr();
    // The key is the same pair of "ip:port" strings that `Dial` filed: the far end's address
    // first, then the local one. Taking the link removes it, so a later connection that reuses the
    // ports cannot pick up old state.
    std::shared_ptr<StreamLink> link = node_->mesh_->TakePending({remote.String(), c->LocalAddr().String()});
    std::shared_ptr<MeshNode> dialer = node_->mesh_->At(remote.ip.addr());
    // Connections from outside programs, and a node's streams to itself, have no link and are
    // passed on without a pump.
    if (!link || !dialer) return c;
    // This end's writes use the pump from this node to the dialer. The two link halves are given
    // in the opposite order to `Dial`, so that one end's outgoing half is the other's incoming
    // half; a change to one call needs the same change in the other.
    return std::shared_ptr<netio::Conn>(std::make_shared<PumpedConn>(
        std::move(c), node_->mesh_->Link(*node_, *dialer), link->to_dialer, link->to_acceptor));
  }
  Error Close() override {
    Error e = ln_->Close();
    // The port is forgotten only if the socket really closed; until then `ListenAddr` goes on
    // reporting it.
    if (!e) {
      MutexLock l(node_->node_mu_);
      node_->listening_.erase(port_);
    }
    return e;
  }
  netio::Addr LocalAddr() const override { return ln_->LocalAddr(); }

 private:
  const std::shared_ptr<netio::Listener> ln_;
  const std::shared_ptr<MeshNode> node_;
  const uint16_t port_;
};

MeshNode::MeshNode(FakeMesh* mesh, size_t index, std::string name, std::string id, netip::Addr addr,
                   std::string netns)
    : mesh_(mesh), index_(index), name_(std::move(name)), id_(std::move(id)), addr_(addr), netns_(std::move(netns)) {
  ip4 = addr_;
  up_result = std::vector<netip::Addr>{addr_};
  user_.ID = corvcfg::UserID(1);
  user_.LoginName = "owner@corv.test";
  user_.DisplayName = "Owner";
  // `SetUser` writes through `status.Self`, so it has to be filled in here. The node ID is the
  // index plus one (nodea 1, nodeb 2), the same number `Identity` gives, so Status and WhoIs
  // agree.
  Api([this](bridgetest::FakeApi& api) {
    ipnstate::PeerStatus self;
    self.ID = corvcfg::StableNodeID(id_);
    self.NodeID = corvcfg::NodeID(static_cast<int64_t>(index_) + 1);
    self.HostName = name_;
    self.DNSName = DNSName();
    self.UserID = corvcfg::UserID(1);
    self.CorvaneIPs = std::vector<netip::Addr>{addr_};
    self.Online = true;
    api.status.BackendState = "Running";
    api.status.CorvaneIPs = std::vector<netip::Addr>{addr_};
    api.status.Self = self;
    return 0;
  });
}

void MeshNode::SetUser(corvcfg::UserProfile user) {
  // The user lives in two places: Status carries the ID, and WhoIs takes the whole profile from
  // `user_`. The ID must be read here, before the profile is moved away below.
  Api([&](bridgetest::FakeApi& api) {
    api.status.Self->UserID = user.ID;
    return 0;
  });
  MutexLock l(node_mu_);
  user_ = std::move(user);
}

void MeshNode::SetTags(std::vector<std::string> tags) {
  MutexLock l(node_mu_);
  tags_ = std::move(tags);
}

void MeshNode::SetWhoIs(WhoIsMode mode, Error err) {
  MutexLock l(node_mu_);
  whois_mode_ = mode;
  whois_err_ = std::move(err);
}

void MeshNode::ReleaseWhoIs() {
  MutexLock l(node_mu_);
  // The flag lets repeated calls close the channel only once. No code here reopens it, so a node
  // set to kHeld after a release answers without waiting.
  if (!whois_released_) whois_release_.Close();
  whois_released_ = true;
}

apitype::WhoIsResponse MeshNode::Identity() {
  MutexLock l(node_mu_);
  corvcfg::Node n;
  n.ID = corvcfg::NodeID(static_cast<int64_t>(index_) + 1);
  n.StableID = corvcfg::StableNodeID(id_);
  n.Name = DNSName();
  n.User = user_.ID;
  // A /32 prefix covers exactly the node's one address.
  n.Addresses = std::vector<netip::Prefix>{*addr_.Prefix(32)};
  n.Tags = tags_;
  apitype::WhoIsResponse r;
  r.Node = n;
  r.UserProfile = wire::Clone(user_);
  return r;
}

Result<apitype::WhoIsResponse> MeshNode::WhoIs(const Context& ctx, std::string_view addr) {
  // Noted on the asking node before the address is looked at, so questions that end in an error
  // are counted too.
  Api([&](bridgetest::FakeApi& api) {
    api.whois_asked.emplace_back(addr);
    return 0;
  });
  Result<netip::AddrPort> ap = netip::ParseAddrPort(addr);
  // Takes both "ip:port" and a bare "ip"; the port plays no part in the answer.
  Result<netip::Addr> ip = ap.ok() ? ap->addr() : netip::ParseAddr(addr);
  std::shared_ptr<MeshNode> who = ip.ok() ? mesh_->At(*ip) : nullptr;
  if (!who) return local::ErrPeerNotFound();
  WhoIsMode mode;
  Error err;
  DoneChan release;
  {
    // The script belongs to the node asked about, not to the asker. It is copied so that the lock
    // is free during the wait below: `ReleaseWhoIs` needs the same mutex and could not end a wait
    // that held it.
    MutexLock l(who->node_mu_);
    mode = who->whois_mode_;
    err = who->whois_err_;
    release = who->whois_release_;
  }
  switch (mode) {
    case WhoIsMode::kError: return err ? err : Error::New("whois failed");
    case WhoIsMode::kEmpty: return apitype::WhoIsResponse{};
    case WhoIsMode::kHeld:
      // Index 1 is the asker's context ending. After a release the answer is built by `Identity`
      // at that moment, so a user or tags changed during the wait show up in it.
      if (Select(Recv(release), Recv(ctx.Done())) == 1) return ctx.Err();
      break;
    case WhoIsMode::kAnswer: break;
  }
  return who->Identity();
}

Result<uint16_t> MeshNode::LocalPort(std::string_view addr) const {
  HV_ASSIGN_OR_RETURN(auto hp, netio::SplitHostPort(addr));
  if (!hp.first.empty() && hp.first != addr_.String() && hp.first != "0.0.0.0") {
    return Errorf("listen %s: not an address of %s", addr, name_);
  }
  HV_ASSIGN_OR_RETURN(uint16_t port, ParsePort(hp.second));
  return port;
}

Error MeshNode::InNetns(const std::function<Error()>& open) const {
  return netns_.empty() ? open() : nstest::InNamespace(netns_, open);
}

Result<std::shared_ptr<netio::Listener>> MeshNode::Listen(std::string_view network, std::string_view addr) {
  if (network != "tcp" && network != "tcp4") return Errorf("listen %s: unsupported network", network);
  HV_ASSIGN_OR_RETURN(uint16_t port, LocalPort(addr));
  std::function<int64_t(uint16_t)> send_buffer;
  {
    // Copied out so that the caller's function runs without the lock and may itself call methods
    // of this node.
    MutexLock l(node_mu_);
    send_buffer = send_buffer_;
  }
  int applied = 0;
  // The buffer is set on the listening socket; accepted connections inherit it.
  netio::Control control = [&](std::string_view, std::string_view, int fd) -> Error {
    // A request for port 0 is not put to the function, because the kernel has not chosen the port
    // yet. A result of zero or less leaves the socket's buffer alone and `applied` at 0.
    const int64_t want = send_buffer && port != 0 ? send_buffer(port) : 0;
    if (want <= 0) return {};
    const int size = static_cast<int>(want);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) return netio::ErrnoError("setsockopt", errno);
    socklen_t len = sizeof applied;
    (void)getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &applied, &len);
    return {};
  };
  std::shared_ptr<netio::Listener> ln;
  HV_RETURN_IF_ERROR(InNetns([&]() -> Error {
    HV_ASSIGN_OR_RETURN(ln, netio::ListenTCP(netip::AddrPort(addr_, port), control));
    return {};
  }));
  // For a request of port 0 this is the port the kernel chose, and the records below need the real
  // one.
  const uint16_t bound = ln->LocalAddr().ip.port();
  {
    MutexLock l(node_mu_);
    listening_.insert(bound);
    // Overwrites what an earlier listener on this port left. Closing does not remove the entry, so
    // `AppliedSendBuffer` still answers afterwards.
    applied_send_buffer_[bound] = applied;
  }
  // Needs the node to be owned by a shared_ptr, as the mesh's nodes are. The listener then keeps
  // the node alive.
  auto self = std::static_pointer_cast<MeshNode>(shared_from_this());
  return std::shared_ptr<netio::Listener>(std::make_shared<Listener>(std::move(ln), std::move(self), bound));
}

Result<std::shared_ptr<netio::Conn>> MeshNode::Dial(const Context& ctx, std::string_view network,
                                                    std::string_view addr) {
  if (network != "tcp" && network != "tcp4") return Errorf("dial %s: unsupported network", network);
  HV_ASSIGN_OR_RETURN(auto hp, netio::SplitHostPort(addr));
  HV_ASSIGN_OR_RETURN(uint16_t port, ParsePort(hp.second));
  // The host may be any spelling `Find` knows. Anything else must parse as an IP address and is
  // dialled without a pump.
  std::shared_ptr<MeshNode> target = mesh_->Find(hp.first);
  netip::Addr ip;
  if (target) {
    ip = target->addr();
  } else {
    HV_ASSIGN_OR_RETURN(ip, netip::ParseAddr(hp.first));
  }
  if (target.get() == this) target.reset();  // to itself: no link
  const netip::AddrPort to(ip, port);
  std::optional<FakeMesh::FlowKey> flow;
  std::shared_ptr<StreamLink> link;
  // Bound to this node's address before connecting, so the acceptor can find
  // the stream's link the moment it accepts.
  netio::Control control = [&](std::string_view, std::string_view, int fd) -> Error {
    // Port 0 asks the kernel for a free port on the node's address. `getsockname` then reads it
    // back into the same struct, since the key needs the actual number.
    sockaddr_in sa = ToSockaddr(netip::AddrPort(addr_, 0));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return netio::ErrnoError("bind", errno);
    if (!target) return {};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return netio::ErrnoError("getsockname", errno);
    }
    flow = FakeMesh::FlowKey{netip::AddrPort(addr_, ntohs(sa.sin_port)).String(), to.String()};
    link = std::make_shared<StreamLink>();
    mesh_->AddPending(*flow, link);
    return {};
  };
  // Holds the outcome of the dial, as the lambda itself reports success either way. If the lambda
  // is not run, this error is what the caller gets.
  Result<std::shared_ptr<netio::Conn>> c = Error::New("not dialled");
  (void)InNetns([&]() -> Error {
    c = netio::DialTCP(ctx, to, control);
    return {};
  });
  if (!c.ok()) {
    // No acceptor will come for the link of a failed dial, so it is withdrawn; otherwise it would
    // stay in `pending_`.
    if (flow) (void)mesh_->TakePending(*flow);
    return c.error();
  }
  if (!link) return c;
  return std::shared_ptr<netio::Conn>(
      std::make_shared<PumpedConn>(*c, mesh_->Link(*this, *target), link->to_acceptor, link->to_dialer));
}

Result<std::shared_ptr<netio::PacketConn>> MeshNode::ListenMeshPacket(std::string_view network,
                                                                      std::string_view addr) {
  if (network != "udp" && network != "udp4") return Errorf("listen %s: unsupported network", network);
  HV_ASSIGN_OR_RETURN(uint16_t port, LocalPort(addr));
  std::shared_ptr<netio::PacketConn> pc;
  HV_RETURN_IF_ERROR(InNetns([&]() -> Error {
    HV_ASSIGN_OR_RETURN(pc, netio::ListenUDP(netip::AddrPort(addr_, port)));
    return {};
  }));
  auto self = std::static_pointer_cast<MeshNode>(shared_from_this());
  return std::shared_ptr<netio::PacketConn>(
      std::make_shared<PumpedPacketConn>(
          std::move(pc),
          [self](const netip::AddrPort& to) -> std::shared_ptr<Pump> {
            // Looked up for each destination, so one socket can send to several nodes through
            // different pumps. A null pump stands for the node itself or an address outside the
            // mesh.
            std::shared_ptr<MeshNode> peer = self->mesh_->At(to.addr());
            if (!peer || peer == self) return nullptr;
            return self->mesh_->Link(*self, *peer);
          },
          [self](std::span<const uint8_t> datagram, const netip::AddrPort& to) {
            DatagramTap tap;
            {
              // Read anew for each datagram, so a tap set later also sees sockets that are already
              // open. It is called after the lock is released and may use the node's own methods.
              MutexLock l(self->node_mu_);
              tap = self->datagram_tap_;
            }
            if (tap) tap(datagram, to);
          }));
}

void MeshNode::SetDatagramTap(DatagramTap tap) {
  MutexLock l(node_mu_);
  datagram_tap_ = std::move(tap);
}

void MeshNode::SetTCPSendBufferForPort(std::function<int64_t(uint16_t)> f) {
  MutexLock l(node_mu_);
  send_buffer_ = std::move(f);
}

int64_t MeshNode::SendBufferFor(uint16_t port) {
  std::function<int64_t(uint16_t)> f;
  {
    MutexLock l(node_mu_);
    f = send_buffer_;
  }
  return f ? f(port) : 0;
}

int MeshNode::AppliedSendBuffer(uint16_t port) {
  MutexLock l(node_mu_);
  auto it = applied_send_buffer_.find(port);
  return it == applied_send_buffer_.end() ? 0 : it->second;
}

std::string MeshNode::ListenAddr(uint16_t port) {
  MutexLock l(node_mu_);
  return listening_.contains(port) ? netip::AddrPort(addr_, port).String() : "";
}

FakeMesh::BlockClaim::~BlockClaim() {
  if (fd >= 0) ::close(fd);
}

FakeMesh::FakeMesh(std::shared_ptr<qvtime::Clock> clock, uint64_t seed, std::optional<MeshNamespaces> netns)
    : clock_(clock ? std::move(clock) : std::make_shared<qvtime::StdClock>()), seed_(seed) {
  if (netns) {
    // Namespaces bring their own addresses, so no loopback block is claimed and there is no third
    // node; `c()` then throws from `at(2)`.
    nodes_.push_back(std::make_shared<MeshNode>(this, 0, "nodea", "nA", netns->addr_a, netns->ns_a));
    nodes_.push_back(std::make_shared<MeshNode>(this, 1, "nodeb", "nB", netns->addr_b, netns->ns_b));
    return;
  }
  netip::Addr block;
  // The block is usable even if the claim returned -1; it is then merely not held against other
  // programs.
  block_claim_.fd = ClaimLoopbackBlock(&block);
  const auto b = block.As4();
  const std::pair<const char*, const char*> names[] = {{"nodea", "nA"}, {"nodeb", "nB"}, {"nodec", "nC"}};
  for (size_t i = 0; i < std::size(names); ++i) {
    const netip::Addr a = netip::Addr::From4({b[0], b[1], b[2], static_cast<uint8_t>(i + 1)});
    nodes_.push_back(std::make_shared<MeshNode>(this, i, names[i].first, names[i].second, a));
  }
}

std::shared_ptr<MeshNode> FakeMesh::Find(std::string_view name_or_addr) const {
  for (const auto& n : nodes_) {
    // The mesh name matches with or without its final dot: "nodeb.corv.test." and
    // "nodeb.corv.test" find the same node.
    if (name_or_addr == n->name() || name_or_addr == n->id() || name_or_addr == n->DNSName() ||
        name_or_addr == n->DNSName().substr(0, n->DNSName().size() - 1) || name_or_addr == n->addr().String()) {
      return n;
    }
  }
  return nullptr;
}

std::shared_ptr<MeshNode> FakeMesh::At(const netip::Addr& a) const {
  // An IPv4 address written in its IPv6-mapped form must still match the node's plain IPv4 one.
  const netip::Addr plain = a.Unmap();
  for (const auto& n : nodes_) {
    if (n->addr() == plain) return n;
  }
  return nullptr;
}

std::shared_ptr<Pump> FakeMesh::Link(const MeshNode& from, const MeshNode& to) {
  MutexLock l(mu_);
  // The key is ordered, so a to b and b to a are two pumps. With the default seed of 1 they draw
  // from seeds 2 (1 + 0 + 1) and 1001 (1 + 1000 + 0).
  std::shared_ptr<Pump>& p = pumps_[{from.index(), to.index()}];
  // Each direction draws from its own sequence, so traffic one way moves no
  // choice of the other.
  if (!p) p = std::make_shared<Pump>(clock_, seed_ + 1000 * from.index() + to.index());
  return p;
}

bridge::MeshServerFactory FakeMesh::ServerFactory(std::shared_ptr<MeshNode> node) {
  return [node](bridge::MeshServerConfig cfg) -> Result<std::shared_ptr<bridge::MeshServer>> {
    // The factory hands out the same node each time, and a later call replaces the config of the
    // earlier one.
    node->config = std::move(cfg);
    return std::shared_ptr<bridge::MeshServer>(node);
  };
}

void FakeMesh::AddPending(const FlowKey& k, std::shared_ptr<StreamLink> link) {
  MutexLock l(mu_);
  pending_[k] = std::move(link);
}

std::shared_ptr<StreamLink> FakeMesh::TakePending(const FlowKey& k) {
  MutexLock l(mu_);
  auto it = pending_.find(k);
  // Null is an ordinary answer here: the connection did not come from another node's `Dial`, or
  // its link was already taken.
  if (it == pending_.end()) return nullptr;
  std::shared_ptr<StreamLink> link = std::move(it->second);
  pending_.erase(it);
  return link;
}

}  // namespace halvern::desktest
