// How fast one change reaches every long-polling node of devnet-control,
// against a plain HTTP/2 server that writes the same bytes.
//
//   control_fanout [N...]        (default: 1000 5000)
//
// For each N: a devnet-control process on 127.0.0.1 with a fresh state
// directory, and N simulated nodes on a few epoll tasks of this program:
// each speaks the Noise handshake and record codec and an nghttp2 client
// session over one TCP connection, registers with one reusable auth key and
// holds one map long poll. Node 0 then sends 20 lite map updates with new
// endpoints, each after a quiet period; every other node notes when it has
// decrypted, unframed and decoded the delta naming them. Printed: fan-out
// p50 and p99, server CPU per delta (over the changes, minus an idle
// interval as long), and memory per idle node ((RSS with N polls - RSS with
// none) / N).
//
// The reference (control_fanout_reference, next to this program) serves the
// same N clients over h2c, codec off; a trigger makes it write the bytes our
// server sent for each change to every stream. The last line is
// "ratio=<reference p99 / our p99>" at the largest N, the median of three
// rounds (each round runs every N); each round's ratio and the range are
// printed before it.
//
// The nodes connect from many loopback addresses (kNodesPerSource each), as
// real nodes do: devnet-control caps the connections of one source address,
// and the bench measures it with its caps as shipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/controlbase/conn.h"
#include "control/controlbase/handshake.h"
#include "corvcfg/map.h"
#include "corvcfg/messages.h"
#include "corvcfg/register.h"
#include "net/netio/conn.h"
#include "runtime/context.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/wire/codec.h"
#include "util/cli/cli.h"
#include "util/zstdframe/zstdframe.h"
#include "build_paths.h"
#include "run_spread.h"

namespace halvern::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kChanges = 20;
constexpr int kLoops = 4;  // client epoll tasks
// Setting up (registration writes every node to the store) may take long;
// one change must reach every node within kWait.
constexpr auto kSetupWait = std::chrono::minutes(20);
constexpr auto kWait = std::chrono::seconds(120);

// The programs started, killed on the way out.
std::atomic<pid_t> g_children[2];
std::string g_dirs[2];  // their state directories, removed on the way out

// Removes a scratch folder; what is already gone is no error, and nothing
// here ends the run.
void RemoveDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) std::fprintf(stderr, "control_fanout: removing %s: %s\n", dir.c_str(), ec.message().c_str());
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "control_fanout: %s\n", what.c_str());
  // The programs go first: a server still running writes and renames files
  // in its state folder while the folder is being removed.
  for (auto& c : g_children) {
    if (const pid_t p = c.exchange(-1); p > 0) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  for (const std::string& d : g_dirs) {
    if (!d.empty()) RemoveDir(d);
  }
  std::exit(1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// user+system CPU of pid, in seconds.
double CPUSeconds(pid_t pid) {
  const std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(s.substr(p + 2));
  std::string f;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> f; i++) {
    if (i == 14) ut = std::stod(f);
    if (i == 15) st = std::stod(f);
  }
  return (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident set of pid, in bytes.
double RSSBytes(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/statm"));
  long size = 0, rss = 0;
  in >> size >> rss;
  return static_cast<double>(rss) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string Base64(std::span<const uint8_t> b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A child process, killed when this goes.
struct Child {
  pid_t pid = -1;
  int slot = 0;  // in g_children
  ~Child() {
    g_children[slot].store(-1);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A scratch folder of one run, removed once its program has gone (declare it
// before the Child that writes into it).
struct ScratchDir {
  std::string path;
  int slot = 0;  // in g_dirs
  ScratchDir(const char* prefix, int s) : slot(s) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) Fail("mkdtemp failed");
    path = tmpl;
    g_dirs[slot] = path;
  }
  ~ScratchDir() {
    g_dirs[slot].clear();
    RemoveDir(path);
  }
};

pid_t Spawn(const std::vector<std::string>& argv, const std::string& out_path) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  dup2(fd, 2);
  std::vector<char*> a;
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  execv(a[0], a.data());
  _exit(127);
}

// Nodes come from many addresses, as real ones do: the server caps the
// connections of one source well below the largest N.
constexpr int kNodesPerSource = 32;

// Node i's source address: 127.1.0.1 and up, kNodesPerSource nodes each.
in_addr_t SourceFor(int node) {
  const uint32_t k = static_cast<uint32_t>(node / kNodesPerSource) + 1;
  return htonl((127u << 24) | (1u << 16) | k);
}

int DialLoopback(int port, int node) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Fail(std::string("socket: ") + std::strerror(errno) + " (raise the open-file limit)");
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = SourceFor(node);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) Fail(std::string("bind: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail(std::string("connect: ") + std::strerror(errno));
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A blocking socket as a netio::Conn, for the handshake; `pre` is read
// first.
class FdConn final : public netio::Conn {
 public:
  FdConn(int fd, std::string pre) : fd_(fd), pre_(std::move(pre)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!pre_.empty()) {
      const size_t n = std::min(buf.size(), pre_.size());
      std::memcpy(buf.data(), pre_.data(), n);
      pre_.erase(0, n);
      return n;
    }
    const ssize_t n = read(fd_, buf.data(), buf.size());
    if (n <= 0) return netio::ErrEOF();
    return static_cast<size_t>(n);
  }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = write(fd_, buf.data() + done, buf.size() - done);
      if (n <= 0) return Error::New("write failed");
      done += static_cast<size_t>(n);
    }
    return done;
  }
  Error Close() override { return Error(); }
  Error CloseWrite() override { return Error(); }
  Error SetReadDeadline(Time) override { return Error(); }
  Error SetWriteDeadline(Time) override { return Error(); }
  netio::Addr LocalAddr() const override { return {}; }
  netio::Addr RemoteAddr() const override { return {}; }
  std::string TakePre() { return std::move(pre_); }

 private:
  const int fd_;
  std::string pre_;
};

// What the nodes wait for: the delta of the current change.
struct Target {
  std::atomic<int> change{-1};  // -1: none
  std::string endpoint;         // set before change is
  Clock::time_point start;
  std::atomic<int> got{0};
};

struct Loop;

struct SimNode {
  int index = 0;
  int fd = -1;
  Loop* loop = nullptr;
  std::optional<controlbase::Codec> codec;  // none: h2c
  size_t skip_early = 0;                    // early payload bytes still to drop
  std::string early;                        // its header, while incomplete
  nghttp2_session* session = nullptr;
  key::NodePrivate node_key = key::NewNode();
  key::DiscoPublic disco = key::NewDisco().Public();
  int32_t poll_stream = -1;
  std::string poll_buf;  // the long poll's unframed bytes
  int messages = 0;      // complete messages on the poll
  int last_change = -1;  // the last change this node saw
  std::map<int32_t, int> status;  // finished side requests: their status
  std::string pending;             // records read with the handshake
  std::string out;                // bytes for the socket
  bool want_out = false;
};

struct Shared {
  Target target;
  std::atomic<int> done{0};   // side requests answered 200
  std::atomic<int> first{0};  // polls that got their first message
  std::atomic<int> failed{0};
  std::vector<std::vector<double>> latency;  // [change][node], seconds; negative: none
  std::vector<std::string> frames;           // [change] the framed bytes as received
  std::mutex frames_mu;
};

Shared* g_shared = nullptr;

void OnPollMessage(SimNode& n, std::string_view framed) {
  Shared& sh = *g_shared;
  n.messages++;
  if (n.messages == 1) {
    sh.first.fetch_add(1);
    return;  // the full map
  }
  const int c = sh.target.change.load(std::memory_order_acquire);
  if (c < 0 || n.last_change == c || n.index == 0) return;
  std::string json;
  if (zstdframe::AppendDecode(json, framed.substr(4))) return;
  corvcfg::MapResponse r;
  if (wire::Unmarshal(json, &r)) return;
  if (!r.PeersChangedPatch) return;
  for (const auto& p : *r.PeersChangedPatch) {
    if (!p || !p->Endpoints) continue;
    for (const auto& ep : *p->Endpoints) {
      if (ep.String() != sh.target.endpoint) continue;
      n.last_change = c;
      sh.latency[c][n.index] = std::chrono::duration<double>(Clock::now() - sh.target.start).count();
      {
        std::lock_guard<std::mutex> lk(sh.frames_mu);
        if (sh.frames[c].empty()) sh.frames[c] = std::string(framed);
      }
      sh.target.got.fetch_add(1);
      return;
    }
  }
}

int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto& n = *static_cast<SimNode*>(user);
  if (id != n.poll_stream) return 0;
  n.poll_buf.append(reinterpret_cast<const char*>(data), len);
  size_t off = 0;
  while (n.poll_buf.size() - off >= 4) {
    const auto* b = reinterpret_cast<const uint8_t*>(n.poll_buf.data() + off);
    const size_t l = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<size_t>(b[3]) << 24);
    if (n.poll_buf.size() - off < 4 + l) break;
    OnPollMessage(n, std::string_view(n.poll_buf).substr(off, 4 + l));
    off += 4 + l;
  }
  n.poll_buf.erase(0, off);
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen, const uint8_t* value,
             size_t vlen, uint8_t, void* user) {
  auto& n = *static_cast<SimNode*>(user);
  if (std::string_view(reinterpret_cast<const char*>(name), nlen) == ":status") {
    n.status[f->hd.stream_id] = std::atoi(std::string(reinterpret_cast<const char*>(value), vlen).c_str());
  }
  return 0;
}

int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  auto& n = *static_cast<SimNode*>(user);
  if (id == n.poll_stream) {
    g_shared->failed.fetch_add(1);
    return 0;
  }
  if (n.status[id] == 200) {
    g_shared->done.fetch_add(1);
  } else {
    g_shared->failed.fetch_add(1);
  }
  n.status.erase(id);
  return 0;
}

struct Body {
  std::string data;
  size_t off = 0;
};

ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source* src,
                 void*) {
  auto* b = static_cast<Body*>(src->ptr);
  const size_t n = std::min(len, b->data.size() - b->off);
  std::memcpy(buf, b->data.data() + b->off, n);
  b->off += n;
  if (b->off == b->data.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    delete b;
  }
  return static_cast<ssize_t>(n);
}

// One client epoll task: its nodes, and work handed to it.
struct Loop {
  int ep = epoll_create1(0);
  int wake = eventfd(0, EFD_NONBLOCK);
  std::mutex mu;
  std::vector<std::function<void()>> work;  // guarded by mu
  std::map<int, SimNode*> nodes;            // by fd; the loop's own
  std::atomic<bool> stop{false};
  std::thread thread;

  Loop() {
    epoll_event ev{.events = EPOLLIN, .data = {.fd = wake}};
    epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
    thread = std::thread([this] { Run(); });
  }
  ~Loop() {
    stop.store(true);
    Post([] {});
    thread.join();
    close(ep);
    close(wake);
  }
  void Post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lk(mu);
      work.push_back(std::move(fn));
    }
    uint64_t one = 1;
    (void)!write(wake, &one, 8);
  }
  void Add(SimNode* n) {
    nodes[n->fd] = n;
    epoll_event ev{.events = EPOLLIN, .data = {.fd = n->fd}};
    epoll_ctl(ep, EPOLL_CTL_ADD, n->fd, &ev);
  }

  void Flush(SimNode& n) {
    for (;;) {
      if (n.out.empty()) {
        const uint8_t* p = nullptr;
        const ssize_t k = nghttp2_session_mem_send(n.session, &p);
        if (k <= 0) break;
        std::string_view plain(reinterpret_cast<const char*>(p), static_cast<size_t>(k));
        if (!n.codec) {
          n.out.assign(plain);
        } else {
          uint8_t rec[controlbase::kMaxMessageSize];
          while (!plain.empty()) {
            const size_t c = std::min(plain.size(), controlbase::kMaxPlaintextSize);
            Result<size_t> sealed = n.codec->encoder.Seal(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), c), rec);
            if (!sealed.ok()) Fail("seal: " + sealed.error().Message());
            n.out.append(reinterpret_cast<const char*>(rec), *sealed);
            plain.remove_prefix(c);
          }
        }
      }
      const ssize_t w = write(n.fd, n.out.data(), n.out.size());
      if (w < 0) {
        if (errno == EAGAIN) break;
        n.out.clear();
        return;
      }
      n.out.erase(0, static_cast<size_t>(w));
      if (!n.out.empty()) break;
    }
    const bool want = !n.out.empty();
    if (want != n.want_out) {
      n.want_out = want;
      epoll_event ev{.events = EPOLLIN | (want ? EPOLLOUT : 0u), .data = {.fd = n.fd}};
      epoll_ctl(ep, EPOLL_CTL_MOD, n.fd, &ev);
    }
  }

  // Plaintext of the stream: an early payload (magic, 4-byte length, JSON)
  // is dropped, the rest is HTTP/2.
  void Feed(SimNode& n, std::string_view plain) {
    while (!plain.empty() && (n.skip_early > 0 || n.early.size() < 9)) {
      if (n.skip_early > 0) {
        const size_t k = std::min(n.skip_early, plain.size());
        n.skip_early -= k;
        plain.remove_prefix(k);
        continue;
      }
      const size_t k = std::min(9 - n.early.size(), plain.size());
      n.early.append(plain.substr(0, k));
      plain.remove_prefix(k);
      if (n.early.size() < 9) continue;
      if (n.early.rfind(std::string_view("\xff\xff\xffQV", 5), 0) != 0) {
        const std::string head = n.early;  // no early payload: HTTP/2 already
        Deliver(n, head);
        break;
      }
      const auto* b = reinterpret_cast<const uint8_t*>(n.early.data());
      n.skip_early = (size_t{b[5]} << 24) | (b[6] << 16) | (b[7] << 8) | b[8];
    }
    if (!plain.empty()) Deliver(n, plain);
  }

  void Deliver(SimNode& n, std::string_view plain) {
    if (nghttp2_session_mem_recv(n.session, reinterpret_cast<const uint8_t*>(plain.data()), plain.size()) < 0) {
      g_shared->failed.fetch_add(1);
    }
  }

  // Opens every record the decoder holds whole.
  void Drain(SimNode& n) {
    std::span<const uint8_t> pt;
    for (;;) {
      Result<bool> got = n.codec->decoder.Next(&pt);
      if (!got.ok()) Fail("noise record: " + got.error().Message());
      if (!*got) return;
      Feed(n, std::string_view(reinterpret_cast<const char*>(pt.data()), pt.size()));
    }
  }

  // Record bytes already read.
  void Absorb(SimNode& n, std::string_view cipher) {
    Drain(n);
    while (!cipher.empty()) {
      std::span<uint8_t> space = n.codec->decoder.ReadSpace();
      const size_t k = std::min(space.size(), cipher.size());
      std::memcpy(space.data(), cipher.data(), k);
      n.codec->decoder.Commit(k);
      cipher.remove_prefix(k);
      Drain(n);
    }
  }

  void Readable(SimNode& n) {
    uint8_t buf[64 << 10];
    for (;;) {
      if (!n.codec) {
        const ssize_t r = read(n.fd, buf, sizeof buf);
        if (r <= 0) return;
        Feed(n, std::string_view(reinterpret_cast<const char*>(buf), static_cast<size_t>(r)));
        continue;
      }
      controlbase::RecordDecoder& dec = n.codec->decoder;
      Drain(n);
      std::span<uint8_t> space = dec.ReadSpace();
      const ssize_t r = read(n.fd, space.data(), space.size());
      if (r <= 0) return;
      dec.Commit(static_cast<size_t>(r));
      Drain(n);
    }
  }

  void Run() {
    std::vector<epoll_event> evs(256);
    while (!stop.load()) {
      const int k = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), -1);
      for (int i = 0; i < k; i++) {
        const int fd = evs[i].data.fd;
        if (fd == wake) {
          uint64_t v;
          (void)!read(wake, &v, 8);
          std::vector<std::function<void()>> w;
          {
            std::lock_guard<std::mutex> lk(mu);
            w.swap(work);
          }
          for (auto& fn : w) fn();
          continue;
        }
        auto it = nodes.find(fd);
        if (it == nodes.end()) continue;
        if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Readable(*it->second);
        Flush(*it->second);
      }
    }
  }
};

nghttp2_nv Field(const std::string& n, const std::string& v) {
  return {(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
}

// Submits a POST on the node's loop; the stream's ID, or -1.
int32_t Post(SimNode& n, const std::string& path, std::string body) {
  const std::string m = ":method", mv = "POST", s = ":scheme", sv = "http", a = ":authority", av = "localhost",
                    p = ":path", ct = "content-type", ctv = "application/json";
  const nghttp2_nv nva[] = {Field(m, mv), Field(s, sv), Field(a, av), Field(p, path), Field(ct, ctv)};
  nghttp2_data_provider dp{};
  dp.source.ptr = new Body{std::move(body), 0};
  dp.read_callback = ReadBody;
  return nghttp2_submit_request(n.session, nullptr, nva, 5, &dp, &n);
}

nghttp2_session* NewClientSession(SimNode* n) {
  static nghttp2_session_callbacks* cbs = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, OnData);
    nghttp2_session_callbacks_set_on_header_callback(c, OnHeader);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, OnClose);
    return c;
  }();
  nghttp2_session* s = nullptr;
  nghttp2_session_client_new(&s, cbs, n);
  const nghttp2_settings_entry st[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 << 20}};
  nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, st, 1);
  nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0, 64 << 20);
  return s;
}

// Waits until pred holds; fails after `limit`.
void WaitFor(const std::string& what, const std::function<bool()>& pred, Clock::duration limit = kWait) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (g_shared->failed.load() > 0) Fail(what + ": " + std::to_string(g_shared->failed.load()) + " requests failed");
    if (Clock::now() > end) Fail(what + ": timed out");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

struct Result3 {
  double p50 = 0, p99 = 0, cpu_ms = 0, mem = 0;
};

std::pair<double, double> Percentiles(const std::vector<std::vector<double>>& lat) {
  std::vector<double> all;
  for (const auto& c : lat) {
    for (double v : c) {
      if (v >= 0) all.push_back(v);
    }
  }
  if (all.empty()) return {0, 0};
  std::sort(all.begin(), all.end());
  return {all[all.size() / 2], all[std::min(all.size() - 1, all.size() * 99 / 100)]};
}

std::string EndpointFor(int c) { return "192.0.2." + std::to_string(c + 1) + ":41641"; }

// Runs the changes: `send(c)` makes change c on node 0's loop.
Result3 RunChanges(int n, pid_t server, const std::function<void(int)>& send) {
  Shared& sh = *g_shared;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu0 = CPUSeconds(server);
  const auto t0 = Clock::now();
  for (int c = 0; c < kChanges; c++) {
    sh.target.endpoint = EndpointFor(c);
    sh.target.got.store(0);
    sh.target.start = Clock::now();
    sh.target.change.store(c, std::memory_order_release);
    send(c);
    WaitFor("change " + std::to_string(c), [&] { return sh.target.got.load() >= n - 1; });
    sh.target.change.store(-1);
    // A quiet period: the next change goes out at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto busy = Clock::now() - t0;
  const double cpu1 = CPUSeconds(server);
  std::this_thread::sleep_for(busy);
  const double cpu2 = CPUSeconds(server);
  Result3 r;
  std::tie(r.p50, r.p99) = Percentiles(sh.latency);
  r.cpu_ms = std::max(0.0, (cpu1 - cpu0) - (cpu2 - cpu1)) / kChanges * 1e3;
  return r;
}

struct Nodes {
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::unique_ptr<SimNode>> nodes;
  ~Nodes() {
    loops.clear();  // joins the tasks first
    for (auto& n : nodes) {
      if (n->session) nghttp2_session_del(n->session);
      if (n->fd >= 0) close(n->fd);
    }
  }
  template <typename F>
  void OnLoop(SimNode& n, F fn) {
    n.loop->Post([&n, fn] {
      fn(n);
      n.loop->Flush(n);
    });
  }
};

void Reset(Shared& sh, int n) {
  sh.done.store(0);
  sh.first.store(0);
  sh.failed.store(0);
  sh.latency.assign(kChanges, std::vector<double>(static_cast<size_t>(n), -1));
  sh.target.change.store(-1);
}

Result3 RunOurs(int n, std::vector<std::string>* frames) {
  Shared sh;
  g_shared = &sh;
  Reset(sh, n);
  sh.frames.assign(kChanges, "");
  const ScratchDir scratch("control-fanout", 0);
  const std::string& dir = scratch.path;
  Child server;
  server.pid = Spawn({DEVNET_CONTROL_PROGRAM, "--state-dir", dir, "--addr", "127.0.0.1",
                      "--hostname", "127.0.0.1", "--http-port", "0", "--tls-port", "0", "--admin-port", "0",
                      "--keepalive", "60s"},
                     dir + "/log");
  g_children[0].store(server.pid);
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir + "/listen.json"); i++) usleep(10000);
  std::map<std::string, std::string> listen;
  if (wire::Unmarshal(ReadFile(dir + "/listen.json"), &listen)) Fail("devnet-control did not start; see " + dir + "/log");
  const std::string http = listen["http"], admin = listen["admin"];
  const int port = std::atoi(http.substr(http.rfind(':') + 1).c_str());
  std::string token = ReadFile(dir + "/admin.token");
  while (!token.empty() && token.back() == '\n') token.pop_back();
  const std::string key_json =
      Run("curl -sf -X POST -H 'Authorization: Bearer " + token +
          "' --data-binary '{\"user\":\"bench@devnet\",\"reusable\":true,\"preauthorized\":true}' http://" + admin +
          "/admin/authkeys");
  const size_t kp = key_json.find("\"key\":\"");
  if (kp == std::string::npos) Fail("no auth key: " + key_json);
  const std::string auth_key = key_json.substr(kp + 7, key_json.find('"', kp + 7) - kp - 7);
  corvcfg::OverTLSPublicKeyResponse keys;
  if (wire::Unmarshal(Run("curl -sf http://" + http + "/key?v=148"), &keys)) Fail("no server key");
  const double rss_none = RSSBytes(server.pid);

  Nodes ns;
  for (int i = 0; i < kLoops; i++) ns.loops.push_back(std::make_unique<Loop>());
  // Handshakes, a few at a time.
  ns.nodes.resize(static_cast<size_t>(n));
  std::atomic<int> next{0};
  std::vector<std::thread> dialers;
  for (int t = 0; t < 8; t++) {
    dialers.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < n;) {
        auto node = std::make_unique<SimNode>();
        node->index = i;
        node->fd = DialLoopback(port, i);
        Result<controlbase::ClientInitiation> init =
            controlbase::ClientDeferred(key::NewMachine(), keys.PublicKey, 148);
        if (!init.ok()) Fail("handshake: " + init.error().Message());
        const std::string req = "POST /qv2021 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: corvane-control-protocol\r\n"
                                "Connection: upgrade\r\nX-Corvane-Handshake: " +
                                Base64(init->message) + "\r\nContent-Length: 0\r\n\r\n";
        if (write(node->fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) Fail("upgrade write");
        std::string head;
        char c[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t r = read(node->fd, c, sizeof c);
          if (r <= 0) Fail("upgrade read");
          head.append(c, static_cast<size_t>(r));
        }
        const size_t end = head.find("\r\n\r\n") + 4;
        if (head.rfind("HTTP/1.1 101", 0) != 0) Fail("upgrade refused: " + head.substr(0, end));
        FdConn conn(node->fd, head.substr(end));
        Result<controlbase::Handshake> hs = init->continuation.Complete(Background(), conn);
        if (!hs.ok()) Fail("handshake: " + hs.error().Message());
        node->codec.emplace(std::move(hs->codec));
        node->pending = conn.TakePre();
        fcntl(node->fd, F_SETFL, fcntl(node->fd, F_GETFL) | O_NONBLOCK);
        node->session = NewClientSession(node.get());
        node->loop = ns.loops[static_cast<size_t>(i % kLoops)].get();
        ns.nodes[static_cast<size_t>(i)] = std::move(node);
      }
    });
  }
  for (auto& t : dialers) t.join();
  for (auto& np : ns.nodes) {
    SimNode* p = np.get();
    p->loop->Post([p] {
      p->loop->Add(p);
      if (!p->pending.empty()) p->loop->Absorb(*p, std::exchange(p->pending, ""));
      p->loop->Flush(*p);
    });
  }
  // Registration, then the long polls.
  for (auto& np : ns.nodes) {
    ns.OnLoop(*np, [&auth_key](SimNode& x) {
      corvcfg::RegisterRequest r;
      r.Version = corvcfg::CapabilityVersion(148);
      r.NodeKey = x.node_key.Public();
      r.Auth = corvcfg::RegisterResponseAuth{.AuthKey = auth_key};
      corvcfg::Hostinfo hi;
      hi.Hostname = "n" + std::to_string(x.index);
      r.Hostinfo = hi;
      Post(x, "/machine/register", *wire::Marshal(r));
    });
  }
  WaitFor("registration", [&] { return sh.done.load() >= n; }, kSetupWait);
  for (auto& np : ns.nodes) {
    ns.OnLoop(*np, [](SimNode& x) {
      corvcfg::MapRequest r;
      r.Version = corvcfg::CapabilityVersion(148);
      r.NodeKey = x.node_key.Public();
      r.DiscoKey = x.disco;
      r.Stream = true;
      r.Compress = "zstd";
      x.poll_stream = Post(x, "/machine/map", *wire::Marshal(r));
    });
  }
  WaitFor("first maps", [&] { return sh.first.load() >= n; }, kSetupWait);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the online patches settle
  const double rss_idle = RSSBytes(server.pid);

  SimNode& changer = *ns.nodes[0];
  Result3 r = RunChanges(n, server.pid, [&](int c) {
    ns.OnLoop(changer, [c](SimNode& x) {
      corvcfg::MapRequest lite;
      lite.Version = corvcfg::CapabilityVersion(148);
      lite.NodeKey = x.node_key.Public();
      lite.DiscoKey = x.disco;
      lite.OmitPeers = true;
      lite.Endpoints = std::vector<netip::AddrPort>{netip::MustParseAddrPort(EndpointFor(c))};
      Post(x, "/machine/map", *wire::Marshal(lite));
    });
  });
  r.mem = (rss_idle - rss_none) / n;
  *frames = sh.frames;
  return r;
}

Result3 RunReference(int n, const std::vector<std::string>& frames) {
  Shared sh;
  g_shared = &sh;
  Reset(sh, n);
  sh.frames.assign(kChanges, "");
  const ScratchDir scratch("control-fanout-ref", 1);
  const std::string& dir = scratch.path;
  Child ref;
  ref.slot = 1;
  ref.pid = Spawn({CONTROL_FANOUT_REFERENCE}, dir + "/log");
  g_children[1].store(ref.pid);
  int port = 0;
  for (int i = 0; i < 1000 && port == 0; i++) {
    usleep(10000);
    std::istringstream in(ReadFile(dir + "/log"));
    std::string w;
    if (in >> w && w == "listening") in >> port;
  }
  if (port == 0) Fail("the reference did not start; see " + dir + "/log");
  Nodes ns;
  for (int i = 0; i < kLoops; i++) ns.loops.push_back(std::make_unique<Loop>());
  for (int i = 0; i < n; i++) {
    auto node = std::make_unique<SimNode>();
    node->index = i;
    node->fd = DialLoopback(port, i);
    node->early = std::string(9, 'x');  // no early payload
    fcntl(node->fd, F_SETFL, fcntl(node->fd, F_GETFL) | O_NONBLOCK);
    node->session = NewClientSession(node.get());
    node->loop = ns.loops[static_cast<size_t>(i % kLoops)].get();
    node->messages = 1;  // no full map comes first
    ns.nodes.push_back(std::move(node));
  }
  const double rss_none = RSSBytes(ref.pid);
  for (auto& np : ns.nodes) {
    SimNode* p = np.get();
    p->loop->Post([p] {
      p->loop->Add(p);
      p->poll_stream = Post(*p, "/poll", "");
      p->loop->Flush(*p);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double rss_idle = RSSBytes(ref.pid);
  SimNode& changer = *ns.nodes[0];
  Result3 r = RunChanges(n, ref.pid, [&](int c) {
    ns.OnLoop(changer, [&frames, c](SimNode& x) { Post(x, "/trigger", frames[static_cast<size_t>(c)]); });
  });
  r.mem = (rss_idle - rss_none) / n;
  return r;
}

void RaiseFileLimit(int n) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  const rlim_t want = static_cast<rlim_t>(n) * 2 + 1024;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) {
    Fail("the open-file limit is " + std::to_string(rl.rlim_max) + ", " + std::to_string(want) +
         " are needed for N=" + std::to_string(n) + " (raise it with ulimit -n)");
  }
  rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, want);
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) Fail("cannot raise the open-file limit");
}

void Print(const char* who, int n, const Result3& r) {
  std::printf("%-9s N=%-5d fanout p50=%.2fms p99=%.2fms cpu/delta=%.2fms mem/idle-node=%.1fKiB\n", who, n,
              r.p50 * 1e3, r.p99 * 1e3, r.cpu_ms, r.mem / 1024);
  std::fflush(stdout);
}

}  // namespace
}  // namespace halvern::bench

int main(int argc, char** argv) {
  using namespace halvern::bench;
  std::vector<int> sizes;
  halvern::cli::Parser p("control_fanout", "How fast one change reaches every long-polling node of devnet-control.");
  p.Arguments("N", "nodes in a run, one run each (default: 1000 5000)", [&](const std::string& v) -> halvern::Error {
    const int n = std::atoi(v.c_str());
    if (std::to_string(n) != v || n < 2) return halvern::Errorf("want a whole number of at least 2, got %q", v);
    sizes.push_back(n);
    return halvern::Error();
  });
  if (std::optional<int> exit = p.Parse(argc, argv)) return *exit;
  if (sizes.empty()) sizes = {1000, 5000};
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit(*std::max_element(sizes.begin(), sizes.end()));
  // Three rounds over every N: the median is the figure, the range beside it
  // tells the machine's noise from a change of ours.
  std::map<int, std::vector<double>> ratios;
  for (int round = 1; round <= kRounds; round++) {
    for (int n : sizes) {
      std::vector<std::string> frames;
      const Result3 ours = RunOurs(n, &frames);
      Print("ours", n, ours);
      const Result3 ref = RunReference(n, frames);
      Print("reference", n, ref);
      const double r = ours.p99 > 0 ? ref.p99 / ours.p99 : 0;
      ratios[n].push_back(r);
      std::printf("round %d N=%-5d ratio %.3f\n", round, n, r);
    }
  }
  double ratio = 0;
  for (int n : sizes) {
    const Spread s = SpreadOf(ratios[n]);
    std::printf("N=%-5d ratio %s\n", n, Describe(s).c_str());
    ratio = s.median;
  }
  std::printf("ratio=%.3f\n", ratio);
  return 0;
}
