// The stack against the Linux kernel through a TUN device in a network
// namespace made by the test (see interop_test_util.h for the topology). Skips
// without root, /dev/net/tun or network namespaces.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/tcpip/errors.h"
#include "platform/tcpip/echo_load_test_util.h"
#include "platform/tcpip/interop_test_util.h"
#include "platform/tcpip/tcp_endpoint.h"
#include "platform/tcpip/tcp_forwarder.h"
#include "platform/tcpip/tcp_listener.h"
#include "runtime/context.h"

namespace halvern::tcpip {
namespace {

using interop::NetnsPeer;

class TcpipInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = interop::SkipReason();
    if (!why.empty()) GTEST_SKIP() << "kernel interop skipped: " << why;
    peer_ = std::make_unique<NetnsPeer>();
    if (!peer_->ok()) GTEST_SKIP() << "kernel interop skipped: namespace setup failed: " << peer_->error();
  }
  void TearDown() override { peer_.reset(); }

  // Our listener on the stack's address.
  std::shared_ptr<TcpListener> Listen(const IpAddress& a, uint16_t port) {
    auto l = peer_->stack->ListenTcp(a, port);
    EXPECT_TRUE(l.ok());
    return l.ok() ? *l : nullptr;
  }
  // Dials the kernel, retrying while its listener is still starting (which
  // takes seconds on a loaded machine).
  std::shared_ptr<TcpEndpoint> DialKernel(const IpAddress& a, uint16_t port) {
    for (int i = 0; i < 1200; ++i) {
      auto [ctx, cancel] = WithTimeout(Background(), 5 * kSecond);
      auto c = peer_->stack->DialTcp(ctx, IpAddress(), 0, a, port);
      cancel();
      if (c.ok()) return *c;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "could not dial the kernel";
    return nullptr;
  }
  std::string File(const std::string& name) const { return peer_->tmp() + "/" + name; }

  std::unique_ptr<NetnsPeer> peer_;
};

// Reads until EOF into out; returns the terminating error (EOF on success).
Error ReadAll(TcpEndpoint& ep, std::string* out) {
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto r = ep.Read(buf);
    if (!r.ok()) return r.error();
    out->append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

Error WriteAll(TcpEndpoint& ep, const std::string& s) {
  auto r = ep.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  return r.ok() ? Error() : r.error();
}

// Serves one HTTP/1.1 request with `body`.
void ServeOneHttp(TcpListener& l, const std::string& body) {
  auto c = l.Accept();
  if (!c.ok()) return;
  auto ep = *c;
  std::string req;
  std::vector<uint8_t> buf(4096);
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto r = ep->Read(buf);
    if (!r.ok()) return;
    req.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
  (void)WriteAll(*ep, head + body);
  (void)ep->CloseWrite();
  std::string rest;
  (void)ReadAll(*ep, &rest);
  (void)ep->Close();
}

// The kernel drops what does not fit the TUN's queue toward us, and a
// kernel that refuses the length we ask for (some cap it at 32767) must
// still get a long one, not keep its default of 500.
TEST_F(TcpipInteropTest, TheQueueTowardUsHoldsThousandsOfPackets) {
  const std::string len = File("qlen");
  ASSERT_EQ(interop::Run(peer_->In({"sh", "-c",
                                    "cat /sys/class/net/" + peer_->tun->name() + "/tx_queue_len > " + len})),
            0);
  EXPECT_GE(std::stoi(interop::ReadFile(len)), 16383);
}

TEST_F(TcpipInteropTest, CurlFetchesFromOurListenerOverIPv4AndIPv6) {
  peer_->Start();
  interop::WritePatternFile(File("body"), 3 << 20, 1);
  const std::string body = interop::ReadFile(File("body"));
  for (const auto& [addr, url] : {std::pair{NetnsPeer::kOurs4, std::string("http://10.77.0.2:8080/x")},
                                  std::pair{NetnsPeer::kOurs6, std::string("http://[fd77::2]:8080/x")}}) {
    auto l = Listen(addr, 8080);
    ASSERT_TRUE(l);
    Task server = Go("http", [&, l] { ServeOneHttp(*l, body); });
    const int rc = interop::Run(peer_->In({"curl", "-sS", "-g", "--max-time", "60", "-o", File("got"), url}));
    server.Join();
    l->Close();
    EXPECT_EQ(rc, 0) << url;
    EXPECT_TRUE(interop::ReadFile(File("got")) == body) << url;
  }
}

TEST_F(TcpipInteropTest, OurStackDialsNcInTheKernel) {
  peer_->Start();
  auto nc = interop::Spawn(peer_->In({"nc", "-d", "-l", "10.77.0.1", "9000"}), "", File("nc.out"));
  auto c = DialKernel(NetnsPeer::kKernel4, 9000);
  ASSERT_TRUE(c);
  ASSERT_FALSE(WriteAll(*c, "hello from userspace\n"));
  ASSERT_FALSE(c->Close());
  EXPECT_EQ(interop::Wait(nc), 0);
  EXPECT_EQ(interop::ReadFile(File("nc.out")), "hello from userspace\n");
}

// Bulk transfer in both directions with SHA-256 comparison.
void BulkBothWays(TcpipInteropTest* t, NetnsPeer& peer, size_t size, const std::string& dir) {
  const std::string sent = dir + "/sent.bin", got_kernel = dir + "/kernel.bin", got_ours = dir + "/ours.bin";
  interop::WritePatternFile(sent, size, 42);
  const std::string want = interop::Sha256File(sent, dir);
  const std::string data = interop::ReadFile(sent);

  // Ours -> kernel.
  auto nc = interop::Spawn(peer.In({"nc", "-d", "-l", "10.77.0.1", "9001"}), "", got_kernel);
  std::shared_ptr<TcpEndpoint> c;
  for (int i = 0; i < 100 && !c; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), 5 * kSecond);
    auto r = peer.stack->DialTcp(ctx, IpAddress(), 0, NetnsPeer::kKernel4, 9001);
    cancel();
    if (r.ok()) c = *r;
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(c);
  ASSERT_FALSE(WriteAll(*c, data));
  ASSERT_FALSE(c->Close());
  ASSERT_EQ(interop::Wait(nc), 0);
  EXPECT_EQ(interop::Sha256File(got_kernel, dir), want) << "ours -> kernel";

  // Kernel -> ours.
  auto l = peer.stack->ListenTcp(NetnsPeer::kOurs4, 9002);
  ASSERT_TRUE(l.ok());
  std::string received;
  Error end;
  Task server = Go("bulk", [&] {
    auto a = (*l)->Accept();
    if (!a.ok()) return;
    end = ReadAll(**a, &received);
    (void)(*a)->Close();
  });
  const int rc = interop::Run(peer.In({"nc", "-N", "10.77.0.2", "9002"}), sent);
  server.Join();
  (*l)->Close();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(Is(end, ErrEOF())) << end.String();
  {
    std::ofstream f(got_ours, std::ios::binary);
    f.write(received.data(), static_cast<std::streamsize>(received.size()));
  }
  EXPECT_EQ(interop::Sha256File(got_ours, dir), want) << "kernel -> ours";
  (void)t;
}

TEST_F(TcpipInteropTest, HundredMiBEachWayArriveIntact) {
  peer_->Start();
  BulkBothWays(this, *peer_, 100 << 20, peer_->tmp());
}

TEST_F(TcpipInteropTest, TransfersSurviveLossAndReordering) {
  auto impaired = std::make_shared<interop::ImpairedLink>(peer_->tun, 0.01, 0.02);
  peer_->link = impaired;
  peer_->Start();
  BulkBothWays(this, *peer_, 16 << 20, peer_->tmp());
  EXPECT_GT(impaired->dropped(), 0u);
  EXPECT_GT(impaired->reordered(), 0u);
  peer_->stack->Close();
}

TEST_F(TcpipInteropTest, HalfCloseWorksBothWays) {
  peer_->Start();
  // The kernel half-closes first: it still reads our answer after its FIN.
  auto l = Listen(NetnsPeer::kOurs4, 9100);
  ASSERT_TRUE(l);
  Task server = Go("hc", [&] {
    auto a = l->Accept();
    if (!a.ok()) return;
    std::string req;
    if (Is(ReadAll(**a, &req), ErrEOF())) (void)WriteAll(**a, "answer to " + req);
    (void)(*a)->Close();
  });
  const std::string client =
      "import socket,sys\n"
      "s=socket.create_connection(('10.77.0.2',9100),timeout=20)\n"
      "s.sendall(b'question'); s.shutdown(socket.SHUT_WR)\n"
      "d=b''\n"
      "while True:\n"
      "  x=s.recv(65536)\n"
      "  if not x: break\n"
      "  d+=x\n"
      "sys.stdout.write(d.decode())\n";
  EXPECT_EQ(interop::Run(peer_->In({"python3", "-c", client}), "", File("hc1")), 0);
  server.Join();
  l->Close();
  EXPECT_EQ(interop::ReadFile(File("hc1")), "answer to question");

  // We half-close first: the kernel's answer arrives after our FIN.
  const std::string srv =
      "import socket\n"
      "l=socket.socket(); l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
      "l.bind(('10.77.0.1',9101)); l.listen(1)\n"
      "c,_=l.accept(); d=b''\n"
      "while True:\n"
      "  x=c.recv(65536)\n"
      "  if not x: break\n"
      "  d+=x\n"
      "c.sendall(b'kernel got '+d); c.close()\n";
  auto py = interop::Spawn(peer_->In({"python3", "-c", srv}));
  auto c = DialKernel(NetnsPeer::kKernel4, 9101);
  ASSERT_TRUE(c);
  ASSERT_FALSE(WriteAll(*c, "our words"));
  ASSERT_FALSE(c->CloseWrite());
  std::string answer;
  EXPECT_TRUE(Is(ReadAll(*c, &answer), ErrEOF()));
  EXPECT_EQ(answer, "kernel got our words");
  (void)c->Close();
  EXPECT_EQ(interop::Wait(py), 0);
}

TEST_F(TcpipInteropTest, RefusedSynGetsReset) {
  peer_->Start();
  // A forwarder that refuses everything answers the SYN with RST; a port with
  // no listener and no forwarder does the same (IPv6 here).
  std::atomic<int> seen{0};
  auto fwd = TcpForwarder::New(peer_->stack, 0, 16, [&](std::shared_ptr<TcpForwarder::Request> req) {
    ++seen;
    req->Complete(/*send_reset=*/true);
  });
  fwd->Install();
  const std::string probe4 =
      "import socket,sys\n"
      "try: socket.create_connection(('10.77.0.2',7777),timeout=5)\n"
      "except ConnectionRefusedError: sys.exit(0)\n"
      "sys.exit(1)\n";
  EXPECT_EQ(interop::Run(peer_->In({"python3", "-c", probe4})), 0);
  EXPECT_EQ(seen.load(), 1);
  peer_->stack->SetTcpDefaultHandler(nullptr);
  const std::string probe6 =
      "import socket,sys\n"
      "try: socket.create_connection(('fd77::2',7778),timeout=5)\n"
      "except ConnectionRefusedError: sys.exit(0)\n"
      "sys.exit(1)\n";
  EXPECT_EQ(interop::Run(peer_->In({"python3", "-c", probe6})), 0);
}

TEST_F(TcpipInteropTest, ConnectsAndTransfersSurviveAFloodOfUnfinishedFragments) {
  peer_->Start();
  auto l = Listen(NetnsPeer::kOurs4, 9200);
  ASSERT_TRUE(l);
  Task server = Go("echo-server", [&] { interop::ServeEcho(*l); });

  // First fragments of datagrams that never complete, from 100 forged
  // sources, at about 10,000 a second until told to stop (at least 10,000,
  // at most 60 s).
  const std::string stop = File("flood.stop");
  const std::string flood =
      "import os,socket,struct,sys,time\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_RAW,socket.IPPROTO_RAW)\n"
      "stop=sys.argv[1]; t0=time.monotonic(); i=0\n"
      "while i<10000 or not os.path.exists(stop):\n"
      "  if time.monotonic()-t0>60: break\n"
      "  src=bytes([10,77,0,100+i%100]); dst=bytes([10,77,0,2])\n"
      "  h=struct.pack('!BBHHHBBH4s4s',0x45,0,36,(i//100)&0xffff,0x2000,64,17,0,src,dst)\n"
      "  s.sendto(h+bytes(16),('10.77.0.2',0)); i+=1\n"
      "  if i%100==0:\n"
      "    d=t0+i/10000-time.monotonic()\n"
      "    if d>0: time.sleep(d)\n"
      "print(i)\n";
  auto flooder = interop::Spawn(peer_->In({"python3", "-c", flood, stop}), "", File("flood.out"));
  for (int i = 0; i < 3000 && peer_->stack->stats().reassembly_pending.load() < 1000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool flooding = peer_->stack->stats().reassembly_pending.load() >= 1000;

  // Meanwhile 50 connections each echo 256 KiB intact.
  const std::string client =
      "import os,socket\n"
      "for n in range(50):\n"
      "  d=os.urandom(256*1024)\n"
      "  c=socket.create_connection(('10.77.0.2',9200),timeout=60)\n"
      "  c.sendall(d); c.shutdown(socket.SHUT_WR); got=b''\n"
      "  while True:\n"
      "    x=c.recv(65536)\n"
      "    if not x: break\n"
      "    got+=x\n"
      "  assert got==d, n\n"
      "  c.close()\n";
  const int rc = flooding ? interop::Run(peer_->In({"python3", "-c", client})) : -1;
  interop::WritePatternFile(stop, 0, 0);
  EXPECT_EQ(interop::Wait(flooder), 0);
  l->Close();
  server.Join();
  ASSERT_TRUE(flooding) << "the flood did not arrive";
  EXPECT_EQ(rc, 0) << "legitimate echo connections failed during the flood";

  EXPECT_GE(std::stoul("0" + interop::ReadFile(File("flood.out"))), 10000u);
  const Reassembler::Options limits;
  EXPECT_LE(peer_->stack->stats().reassembly_pending.load(), limits.max_datagrams);
  EXPECT_LE(peer_->stack->stats().reassembly_bytes.load(), limits.max_bytes);
}

// The names of this process's threads, for a failure message.
std::string ThreadNames() {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = interop::ReadFile(e.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out += name + " ";
  }
  return out;
}

TEST_F(TcpipInteropTest, FiveThousandConcurrentEchoConnectionsStayIntactAndCloseEndsEveryTask) {
  const int64_t tasks_before = LiveTasks();
  peer_->Start();
  // Room in the accept queue for every connection, as a server expecting
  // thousands would ask.
  auto l = *peer_->stack->ListenTcp(NetnsPeer::kOurs4, 9300, 8192);
  Task server = Go("echo-server", [&] { interop::ServeEcho(*l); });
  constexpr size_t kConns = 5000;
  const auto r = interop::RunEchoLoad(peer_->ns(), "10.77.0.2", 9300, kConns, 64 * 1024);
  l->Close();
  server.Join();
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.connections, kConns);
  EXPECT_EQ(r.matched, kConns);
  EXPECT_EQ(r.bytes, kConns * 64 * 1024);

  peer_->stack->Close();
  EXPECT_EQ(LiveTasks(), tasks_before) << "threads: " << ThreadNames();
}

TEST_F(TcpipInteropTest, PingAndPing6AreAnswered) {
  peer_->Start();
  EXPECT_EQ(interop::Run(peer_->In({"ping", "-c", "3", "-i", "0.2", "-W", "3", "10.77.0.2"})), 0);
  EXPECT_EQ(interop::Run(peer_->In({"ping", "-6", "-c", "3", "-i", "0.2", "-W", "3", "fd77::2"})), 0);
  // Larger than the MTU: the kernel fragments, we reassemble and answer.
  EXPECT_EQ(interop::Run(peer_->In({"ping", "-c", "1", "-W", "3", "-s", "4000", "10.77.0.2"})), 0);
  EXPECT_EQ(interop::Run(peer_->In({"ping", "-6", "-c", "1", "-W", "3", "-s", "4000", "fd77::2"})), 0);
  EXPECT_GE(peer_->stack->stats().icmp_echo_replies.load(), 8u);
  EXPECT_GE(peer_->stack->stats().fragments_reassembled.load(), 2u);
}

}  // namespace
}  // namespace halvern::tcpip
