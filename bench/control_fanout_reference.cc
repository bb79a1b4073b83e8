// The reference for control_fanout: a plain HTTP/2 server over h2c (no
// Noise, no store, no JSON) on 127.0.0.1, one epoll task per core.
//
//   control_fanout_reference
//
// Prints "listening <port>" once it accepts. Every "POST /poll" gets status
// 200 and stays open; the body of a "POST /trigger" is written as it is to
// every open poll stream, and the trigger is answered 200 once it is queued
// everywhere. Runs until killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One HTTP/2 request on a connection, from its first header to the close of the stream. The
// RefConn's map holds it by unique_ptr, so its address stays fixed while the map changes; OnFrame
// relies on that when it gives nghttp2 a raw pointer to it.
struct RefStream {
  int32_t id = 0;
  bool poll = false;
  std::string body;  // a trigger's
  // Bodies still to be sent on a poll stream, oldest first. The strings are shared and const, so
  // one trigger body serves every stream on every worker without a copy per stream.
  std::vector<std::shared_ptr<const std::string>> queue;
  size_t off = 0;  // into queue.front()
  // Set by ReadQueue when it runs dry, cleared by Worker::Run when it resumes the stream. While it
  // is set, nghttp2 does not call ReadQueue for this stream.
  bool deferred = false;
};

struct Worker;

// Belongs to a single worker thread: its session, streams and output are touched only there, so
// none of it is locked.
struct RefConn {
  int fd = -1;
  Worker* worker = nullptr;
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::unique_ptr<RefStream>> streams;
  std::string out;  // bytes nghttp2 produced that the socket did not take yet
  bool want_out = false;
};

void Broadcast(std::shared_ptr<const std::string> bytes);

// One epoll loop and the connections it serves. Other threads reach it only through Post and
// Adopt, which fill the two lists under mu and then signal the eventfd.
struct Worker {
  int ep = -1;
  int wake = -1;
  std::mutex mu;
  std::vector<std::shared_ptr<const std::string>> inbox;  // guarded by mu
  std::vector<int> new_fds;                                // guarded by mu
  std::map<int, std::unique_ptr<RefConn>> conns;           // the worker's own

  // The body goes into the inbox before the eventfd is written, so a worker that wakes finds it
  // there. Several posts before a wake add up in the eventfd counter and are handled by one pass
  // of Run.
  void Post(std::shared_ptr<const std::string> b) {
    {
      std::lock_guard<std::mutex> lk(mu);
      inbox.push_back(std::move(b));
    }
    uint64_t one = 1;
    (void)!write(wake, &one, 8);
  }
  void Adopt(int fd) {
    {
      std::lock_guard<std::mutex> lk(mu);
      new_fds.push_back(fd);
    }
    uint64_t one = 1;
    (void)!write(wake, &one, 8);
  }
  void Run();
  void Flush(RefConn& c);
  void Close(int fd);
};

// Filled by main before any worker thread starts and not changed afterwards, which is why
// Broadcast can walk it from any worker without a lock.
std::vector<std::unique_ptr<Worker>>& Workers() {
  static std::vector<std::unique_ptr<Worker>> w;
  return w;
}

void Broadcast(std::shared_ptr<const std::string> bytes) {
  for (auto& w : Workers()) w->Post(bytes);
}

// Fills one DATA frame from the queue, joining or splitting bodies as needed. With len 16384 and
// two bodies of 10000 bytes, the first call copies 10000 + 6384 and leaves off at 6384; the next
// copies the last 3616.
ssize_t ReadQueue(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t*, nghttp2_data_source* src, void*) {
  auto* st = static_cast<RefStream*>(src->ptr);
  size_t n = 0;
  while (n < len && !st->queue.empty()) {
    const std::string& b = *st->queue.front();
    const size_t k = std::min(len - n, b.size() - st->off);
    std::memcpy(buf + n, b.data() + st->off, k);
    n += k;
    st->off += k;
    // An empty body also ends here, with k = 0 and off = 0, so it is dropped rather than holding
    // up the queue.
    if (st->off == b.size()) {
      st->queue.erase(st->queue.begin());
      st->off = 0;
    }
  }
  // Returning 0 bytes without EOF is not a way to wait; deferring parks the stream until Run
  // resumes it. EOF is never set here, which is what keeps a poll open.
  if (n == 0) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

// Ends a trigger's response at once: no bytes, and EOF makes nghttp2 close its side of the stream.
ssize_t ReadEmpty(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t* flags, nghttp2_data_source*, void*) {
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  return 0;
}

int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
  auto* c = static_cast<RefConn*>(user);
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto st = std::make_unique<RefStream>();
    st->id = f->hd.stream_id;
    c->streams[st->id] = std::move(st);
  }
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen, const uint8_t* value,
             size_t vlen, uint8_t, void* user) {
  auto* c = static_cast<RefConn*>(user);
  if (std::string_view(reinterpret_cast<const char*>(name), nlen) != ":path") return 0;
  auto it = c->streams.find(f->hd.stream_id);
  // Only the exact path "/poll" makes a poll. Any other path leaves the flag false and is handled
  // as a trigger; the method is not looked at.
  if (it != c->streams.end()) it->second->poll = std::string_view(reinterpret_cast<const char*>(value), vlen) == "/poll";
  return 0;
}

int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto* c = static_cast<RefConn*>(user);
  auto it = c->streams.find(id);
  // Body bytes sent on a poll are dropped. A trigger's may arrive in several chunks, so they are
  // appended until OnFrame sees the end.
  if (it != c->streams.end() && !it->second->poll) it->second->body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int OnFrame(nghttp2_session* s, const nghttp2_frame* f, void* user) {
  auto* c = static_cast<RefConn*>(user);
  // The request is complete only at END_STREAM, which sits on the HEADERS frame if there is no
  // body and on the last DATA frame otherwise.
  if ((f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  auto it = c->streams.find(f->hd.stream_id);
  if (it == c->streams.end()) return 0;
  RefStream& st = *it->second;
  // These bytes need not outlive the call: without the NO_COPY flags nghttp2 copies the name and
  // value.
  const nghttp2_nv status{(uint8_t*)":status", (uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE};
  nghttp2_data_provider p{};
  p.source.ptr = &st;
  if (st.poll) {
    p.read_callback = ReadQueue;
  } else {
    // Broadcast also posts to this worker's own inbox. That cannot deadlock, because Run has
    // released mu before it feeds input to nghttp2.
    Broadcast(std::make_shared<const std::string>(std::move(st.body)));
    p.read_callback = ReadEmpty;
  }
  nghttp2_submit_response(s, st.id, &status, 1, &p);
  return 0;
}

int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  static_cast<RefConn*>(user)->streams.erase(id);
  return 0;
}

// Moves nghttp2's output to the socket until either has no more to give. Callbacks only submit or
// queue, so Run calls this after anything that may have produced output.
void Worker::Flush(RefConn& c) {
  for (;;) {
    // Leftover bytes go out before nghttp2 is asked for more, or frames would be interleaved.
    if (c.out.empty()) {
      const uint8_t* p = nullptr;
      const ssize_t n = nghttp2_session_mem_send(c.session, &p);
      if (n <= 0) break;
      // The pointer from mem_send is valid only until the next call into the session, so the bytes
      // are copied.
      c.out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    const ssize_t w = write(c.fd, c.out.data(), c.out.size());
    if (w < 0) {
      if (errno == EAGAIN) break;
      c.out.clear();
      return;
    }
    c.out.erase(0, static_cast<size_t>(w));
    // A short write means the socket buffer is full; EPOLLOUT brings the worker back for the rest.
    if (!c.out.empty()) break;
  }
  const bool want = !c.out.empty();
  // epoll is told only when the wish changes. Leaving EPOLLOUT on with nothing to write would make
  // the level-triggered loop spin.
  if (want != c.want_out) {
    c.want_out = want;
    epoll_event ev{.events = EPOLLIN | (want ? EPOLLOUT : 0u), .data = {.fd = c.fd}};
    epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
  }
}

void Worker::Close(int fd) {
  auto it = conns.find(fd);
  if (it == conns.end()) return;
  // The session goes first, since its user data points to the RefConn that the erase frees.
  nghttp2_session_del(it->second->session);
  close(fd);
  conns.erase(it);
}

void Worker::Run() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
  std::vector<epoll_event> evs(256);
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    const int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), -1);
    for (int i = 0; i < n; i++) {
      const int fd = evs[i].data.fd;
      if (fd == wake) {
        uint64_t v;
        (void)!read(wake, &v, 8);
        std::vector<std::shared_ptr<const std::string>> in;
        std::vector<int> fds;
        {
          std::lock_guard<std::mutex> lk(mu);
          in.swap(inbox);
          fds.swap(new_fds);
        }
        for (int nfd : fds) {
          auto c = std::make_unique<RefConn>();
          c->fd = nfd;
          c->worker = this;
          nghttp2_session_server_new(&c->session, cbs, c.get());
          const nghttp2_settings_entry s[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
          nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, s, 1);
          epoll_event ev{.events = EPOLLIN, .data = {.fd = nfd}};
          epoll_ctl(ep, EPOLL_CTL_ADD, nfd, &ev);
          RefConn& ref = *c;
          conns[nfd] = std::move(c);
          // Sends the SETTINGS frame now, as the client may be waiting for it before it says
          // anything.
          Flush(ref);
        }
        if (in.empty()) continue;
        for (auto& [cfd, c] : conns) {
          for (auto& [id, st] : c->streams) {
            if (!st->poll) continue;
            // A poll whose request has not ended yet collects bodies too; they go out once OnFrame
            // submits its response.
            for (auto& b : in) st->queue.push_back(b);
            if (st->deferred) {
              st->deferred = false;
              nghttp2_session_resume_data(c->session, id);
            }
          }
          Flush(*c);
        }
        continue;
      }
      auto it = conns.find(fd);
      // An earlier event in this batch may have closed the connection.
      if (it == conns.end()) continue;
      RefConn& c = *it->second;
      bool gone = false;
      // Hang-ups and errors also go through read, whose result of 0 or an error marks the
      // connection as gone. A pure EPOLLOUT skips straight to Flush.
      if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        for (;;) {
          const ssize_t r = read(fd, buf.data(), buf.size());
          if (r == 0 || (r < 0 && errno != EAGAIN)) {
            gone = true;
            break;
          }
          if (r < 0) break;
          if (nghttp2_session_mem_recv(c.session, buf.data(), static_cast<size_t>(r)) < 0) {
            gone = true;
            break;
          }
        }
      }
      if (gone) {
        Close(fd);
        continue;
      }
      Flush(c);
    }
  }
}

}  // namespace

int main() {
  const int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 4096) != 0) {
    std::perror("control_fanout_reference: listen");
    return 1;
  }
  socklen_t al = sizeof a;
  // The port was left at 0 for the kernel to choose, so it has to be read back for the "listening"
  // line.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al);
  // hardware_concurrency may return 0 when the count is unknown.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < cores; i++) {
    auto w = std::make_unique<Worker>();
    w->ep = epoll_create1(0);
    w->wake = eventfd(0, EFD_NONBLOCK);
    epoll_event ev{.events = EPOLLIN, .data = {.fd = w->wake}};
    epoll_ctl(w->ep, EPOLL_CTL_ADD, w->wake, &ev);
    Workers().push_back(std::move(w));
  }
  for (auto& w : Workers()) threads.emplace_back([p = w.get()] { p->Run(); });
  std::printf("listening %d\n", ntohs(a.sin_port));
  // stdout is fully buffered on a pipe, and this process does not exit by itself, so without the
  // flush a waiting parent would not see the port.
  std::fflush(stdout);
  for (size_t next = 0;; next++) {
    // Run reads until EAGAIN, so a blocking socket would stall all of a worker's connections.
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        std::fprintf(stderr, "control_fanout_reference: out of file descriptors\n");
        return 1;
      }
      continue;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Round robin: with 4 workers, connections 0, 4 and 8 go to the first.
    Workers()[next % Workers().size()]->Adopt(fd);
  }
}
