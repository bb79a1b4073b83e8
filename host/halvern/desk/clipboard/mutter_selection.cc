#include "host/halvern/desk/clipboard/mutter_selection.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace velmora::desk {

namespace {

// A clipboard client answers within a moment or not at all.
constexpr auto kPipeDeadline = std::chrono::seconds(2);
// No transfer queue grows without bound behind a client that pastes in a loop.
constexpr size_t kMaxQueuedTransfers = 16;

int Remaining(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The fd of an 'h' reply, ours to close.
BusFill ReadFd(int* out) {
  return [out](sd_bus_message* m) {
    int fd;
    int r = sd_bus_message_read(m, "h", &fd);
    if (r < 0) return r;
    *out = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return *out < 0 ? -errno : 0;
  };
}

// Reads the a{sv} of SelectionOwnerChanged: "mime-types" as (as), "session-is-owner" as b.
int ReadOwner(sd_bus_message* m, std::vector<std::string>* types, bool* ours) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    if (std::strcmp(key, "mime-types") == 0 && sd_bus_message_enter_container(m, 'v', "(as)") > 0) {
      char** strv = nullptr;
      if ((r = sd_bus_message_enter_container(m, 'r', "as")) < 0) return r;
      if ((r = sd_bus_message_read_strv(m, &strv)) < 0) return r;
      for (char** s = strv; s && *s; ++s) {
        types->emplace_back(*s);
        free(*s);
      }
      free(strv);
      if ((r = sd_bus_message_exit_container(m)) < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
    } else if (std::strcmp(key, "session-is-owner") == 0 && sd_bus_message_enter_container(m, 'v', "b") > 0) {
      int b = 0;
      if ((r = sd_bus_message_read(m, "b", &b)) < 0) return r;
      *ours = b != 0;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  return r < 0 ? r : sd_bus_message_exit_container(m);
}

}  // namespace

MutterSelection::MutterSelection(std::shared_ptr<SessionBus> bus, std::string path, Source source)
    : bus_(std::move(bus)), path_(std::move(path)), source_(std::move(source)) {}

halvern::Result<std::unique_ptr<MutterSelection>> MutterSelection::Enable(const MutterSession& session,
                                                                          Source source) {
  std::unique_ptr<MutterSelection> s(new MutterSelection(session.bus(), session.path(), std::move(source)));
  auto owner = s->bus_->Subscribe(kMutterRemoteDesktop, s->path_, kMutterRemoteSession, "SelectionOwnerChanged",
                                  [raw = s.get()](sd_bus_message* m) {
                                    raw->OnOwnerChanged(m);
                                    return 0;
                                  });
  if (!owner) return owner.error();
  s->owner_watch_ = std::move(*owner);
  auto transfer = s->bus_->Subscribe(kMutterRemoteDesktop, s->path_, kMutterRemoteSession, "SelectionTransfer",
                                     [raw = s.get()](sd_bus_message* m) {
                                       const char* mime;
                                       uint32_t serial;
                                       int r = sd_bus_message_read(m, "su", &mime, &serial);
                                       if (r < 0) return r;
                                       halvern::MutexLock l(raw->mu_);
                                       // Past the cap a paste waits for nothing: Mutter times it out.
                                       if (raw->transfers_.size() < kMaxQueuedTransfers) {
                                         raw->transfers_.emplace_back(mime, serial);
                                       }
                                       raw->wake_.SignalAll();
                                       return 0;
                                     });
  if (!transfer) return transfer.error();
  s->transfer_watch_ = std::move(*transfer);
  try {
    s->server_ = std::thread([raw = s.get()] { raw->Serve(); });
  } catch (const std::system_error& e) {
    return halvern::Error::New(std::string("cannot start the clipboard thread: ") + e.what());
  }
  if (auto e = s->bus_->Call({kMutterRemoteDesktop, s->path_, kMutterRemoteSession, "EnableClipboard"},
                             [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); }, nullptr)) {
    return halvern::Error::New("cannot reach GNOME's clipboard: " + e.Message());
  }
  return s;
}

MutterSelection::~MutterSelection() {
  owner_watch_.reset();
  transfer_watch_.reset();
  {
    halvern::MutexLock l(mu_);
    stopping_ = true;
  }
  wake_.SignalAll();
  if (server_.joinable()) server_.join();
}

void MutterSelection::OnOwnerChanged(sd_bus_message* m) {
  std::vector<std::string> types;
  bool ours = false;
  if (ReadOwner(m, &types, &ours) < 0) return;
  halvern::MutexLock l(mu_);
  ours_ = ours;
  offered_ = ours ? std::vector<std::string>{} : std::move(types);
  if (!ours) ++changes_;
}

uint64_t MutterSelection::Changes() {
  halvern::MutexLock l(mu_);
  return changes_;
}

std::vector<std::string> MutterSelection::Offered() {
  halvern::MutexLock l(mu_);
  return offered_;
}

bool MutterSelection::Ours() {
  halvern::MutexLock l(mu_);
  return ours_;
}

halvern::Error MutterSelection::Offer(const std::vector<std::string>& types) {
  {
    // Ours from now: Mutter's own notice of it may come after a read.
    halvern::MutexLock l(mu_);
    ours_ = true;
    offered_.clear();
  }
  return bus_->Call({kMutterRemoteDesktop, path_, kMutterRemoteSession, "SetSelection"},
                    [&](sd_bus_message* m) {
                      int r = sd_bus_message_open_container(m, 'a', "{sv}");
                      if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
                      if (r >= 0) r = sd_bus_message_append(m, "s", "mime-types");
                      if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
                      if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
                      for (const std::string& t : types) {
                        if (r >= 0) r = sd_bus_message_append(m, "s", t.c_str());
                      }
                      for (int i = 0; i < 4 && r >= 0; ++i) r = sd_bus_message_close_container(m);
                      return r;
                    },
                    nullptr);
}

halvern::Result<MutterSelection::Bytes> MutterSelection::Read(const std::string& mime, size_t cap) {
  int fd = -1;
  if (auto e = bus_->Call({kMutterRemoteDesktop, path_, kMutterRemoteSession, "SelectionRead"},
                          [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", mime.c_str()); }, ReadFd(&fd))) {
    return e;
  }
  Bytes out;
  const auto deadline = std::chrono::steady_clock::now() + kPipeDeadline;
  halvern::Error failure;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, Remaining(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      failure = halvern::Error::New("the clipboard's owner did not answer in time");
      break;
    }
    uint8_t buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      failure = halvern::Error::New(std::string("reading the clipboard: ") + std::strerror(errno));
      break;
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > cap) {
      failure = halvern::Error::New("the clipboard holds more than " + std::to_string(cap) + " bytes");
      break;
    }
    out.insert(out.end(), buf, buf + n);
  }
  close(fd);
  if (failure) return failure;
  return out;
}

void MutterSelection::Serve() {
  // A paste that went away before its data arrived is no reason to end the
  // process: on this thread, the pipe's signal stays blocked and pending.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  while (true) {
    std::pair<std::string, uint32_t> next;
    {
      halvern::MutexLock l(mu_);
      while (transfers_.empty() && !stopping_) wake_.Wait(mu_);
      if (stopping_) return;
      next = std::move(transfers_.front());
      transfers_.pop_front();
    }
    Transfer(next.first, next.second);
  }
}

void MutterSelection::Transfer(const std::string& mime, uint32_t serial) {
  std::optional<Bytes> data = source_(mime);
  bool ok = false;
  int fd = -1;
  if (data && !bus_->Call({kMutterRemoteDesktop, path_, kMutterRemoteSession, "SelectionWrite"},
                          [&](sd_bus_message* m) { return sd_bus_message_append(m, "u", serial); }, ReadFd(&fd))) {
    const auto deadline = std::chrono::steady_clock::now() + kPipeDeadline;
    size_t done = 0;
    ok = true;
    while (done < data->size()) {
      pollfd p{fd, POLLOUT, 0};
      int ready = poll(&p, 1, Remaining(deadline));
      if (ready < 0 && errno == EINTR) continue;
      ssize_t n = ready > 0 ? write(fd, data->data() + done, data->size() - done) : -1;
      if (n < 0 && ready > 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
    close(fd);
  }
  (void)bus_->Call({kMutterRemoteDesktop, path_, kMutterRemoteSession, "SelectionWriteDone"},
                   [&](sd_bus_message* m) { return sd_bus_message_append(m, "ub", serial, ok); }, nullptr);
}

}  // namespace velmora::desk
