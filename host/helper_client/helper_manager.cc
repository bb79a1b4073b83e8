#include "host/helper_client/helper_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "base/sprintf.h"
#include "runtime/task.h"

namespace velmora::helper {

using halvern::Error;
using halvern::Mutex;
using halvern::MutexLock;
using halvern::Result;
using nlohmann::json;

namespace {

HelperError ClientError(int64_t code, std::string message) {
  return HelperError{"HelperManager", code, std::move(message)};
}

const Error& ErrTimedOut() {
  static const Error* e = new Error(Error::New("helper request timed out"));
  return *e;
}

}  // namespace

Error MakeHelperError(HelperError e) { return halvern::MakeError<HelperCallError>(std::move(e)); }

// One connection and its reader, which hands each reply to the request of
// its id. When the helper goes, every request still waiting fails once and
// the manager's next request opens a new connection.
class HelperManager::Connection {
 public:
  struct Slot {
    std::optional<Result<Received>> result;  // set once, by the reader
  };

  static Result<std::shared_ptr<Connection>> Open(const std::string& path, halvern::Duration keep_alive) {
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) return halvern::Errorf("helper socket path %q is too long", path);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return halvern::Errorf("helper socket: %s", strerror(errno));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      const int err = errno;
      close(fd);
      return halvern::Errorf("connect to the helper at %s: %s", path, strerror(err));
    }
    auto c = std::shared_ptr<Connection>(new Connection(fd));
    Result<halvern::Task> reader = halvern::TryGo("helper-reader", [raw = c.get()] { raw->Read(); });
    if (!reader.ok()) return reader.error();
    c->reader_ = std::move(*reader);
    Result<halvern::Task> keeper =
        halvern::TryGo("helper-keep-alive", [raw = c.get(), keep_alive] { raw->KeepAlive(keep_alive); });
    if (!keeper.ok()) return keeper.error();
    c->keeper_ = std::move(*keeper);
    return c;
  }

  ~Connection() {
    shutdown(fd_, SHUT_RDWR);
    reader_.Join();
    keeper_.Join();
    close(fd_);
  }

  bool Closed() {
    MutexLock l(mu_);
    return closed_;
  }

  // Sends and waits for the reply, the end of the connection, or the limit.
  Result<Received> Call(uint64_t id, const std::string& message, halvern::Duration limit) {
    auto slot = std::make_shared<Slot>();
    {
      MutexLock l(mu_);
      if (closed_) return ErrPeerClosed();
      pending_[id] = slot;
    }
    if (Error err = SendMessage(fd_, message)) {
      MutexLock l(mu_);
      pending_.erase(id);
      return err;
    }
    MutexLock l(mu_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!slot->result) {
      if (!changed_.WaitUntil(mu_, deadline) && !slot->result) {
        pending_.erase(id);
        return ErrTimedOut();
      }
    }
    return std::move(*slot->result);
  }

 private:
  explicit Connection(int fd) : fd_(fd) {}

  void Read() {
    for (;;) {
      Result<Message> m = ReceiveMessage(fd_);
      if (!m.ok()) {
        Fail(m.error());
        return;
      }
      Result<Reply> reply = DecodeReply(m->data);
      if (!reply.ok()) {
        if (m->fd >= 0) close(m->fd);
        Fail(reply.error());
        return;
      }
      MutexLock l(mu_);
      auto it = pending_.find(reply->id);
      if (it == pending_.end()) {
        if (m->fd >= 0) close(m->fd);  // a reply that came after its limit
        continue;
      }
      it->second->result = Received{std::move(*reply), m->fd};
      pending_.erase(it);
      changed_.SignalAll();
    }
  }

  // A request of no one's (id 0, whose reply the reader drops) each period
  // until the connection ends.
  void KeepAlive(halvern::Duration period) {
    const std::string ping = EncodeRequest(Request{0, Op::kVersion, json::object()});
    while (!ClosedWithin(period)) {
      if (SendMessage(fd_, ping, -1, MSG_DONTWAIT)) return;
    }
  }

  bool ClosedWithin(halvern::Duration period) {
    MutexLock l(mu_);
    const auto deadline = std::chrono::steady_clock::now() + period;
    while (!closed_) {
      if (!changed_.WaitUntil(mu_, deadline)) return closed_;
    }
    return true;
  }

  void Fail(const Error& err) {
    MutexLock l(mu_);
    closed_ = true;
    for (auto& [id, slot] : pending_) {
      slot->result = err;
    }
    pending_.clear();
    changed_.SignalAll();
  }

  const int fd_;
  halvern::Task reader_, keeper_;
  Mutex mu_;
  halvern::CondVar changed_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  std::map<uint64_t, std::shared_ptr<Slot>> pending_ HV_GUARDED_BY(mu_);
};

namespace {

Mutex shared_mu;
HelperManagerOptions* shared_options HV_GUARDED_BY(shared_mu) = nullptr;

}  // namespace

void HelperManager::ConfigureShared(HelperManagerOptions opts) {
  MutexLock l(shared_mu);
  delete shared_options;
  shared_options = new HelperManagerOptions(std::move(opts));
}

namespace {

void LogToStderr(const std::string& line) { fprintf(stderr, "HelperManager: %s\n", line.c_str()); }

}  // namespace

void HelperManager::UseHandStartedHelper(const std::string& socket_path) {
  HelperManagerOptions o;
  o.services = NewDirectServiceManager(socket_path);
  o.socket_path = socket_path;
  o.log = LogToStderr;
  ConfigureShared(std::move(o));
}

HelperManager& HelperManager::Shared() {
  static HelperManager* m = [] {
    MutexLock l(shared_mu);
    if (shared_options != nullptr) return new HelperManager(std::move(*shared_options));
    HelperManagerOptions o;
    o.services = NewSystemdServiceManager();
    o.log = LogToStderr;
    return new HelperManager(std::move(o));
  }();
  return *m;
}

HelperManager::HelperManager(HelperManagerOptions opts) : opts_(std::move(opts)) {}

HelperManager::~HelperManager() = default;

void HelperManager::Log(const std::string& line) const {
  if (opts_.log) opts_.log(line);
}

int HelperManager::Status() { return opts_.services->Status(); }

Result<int> HelperManager::RegisterIfNeeded() {
  const int status = Status();
  Log(halvern::Sprintf("registerIfNeeded: current status=%d", status));
  switch (status) {
    case 0:
    case 3:
      if (Error err = opts_.services->Register()) {
        Log("register failed: " + err.Message());
        return err;
      }
      Log(halvern::Sprintf("register OK, new status=%d", Status()));
      break;
    case 1:
      if (opts_.services->Healthy()) return 1;
      Log("registerIfNeeded: .enabled but daemon not healthy; re-registering");
      if (Error err = opts_.services->Unregister()) return err;
      if (Error err = opts_.services->Register()) return err;
      Log(halvern::Sprintf("re-register OK, new status=%d", Status()));
      break;
    default:
      return status;
  }
  return Status();
}

Result<int> HelperManager::EnsureCurrentHelper() {
  HV_ASSIGN_OR_RETURN(int status, RegisterIfNeeded());
  if (status != 1) return status;
  Result<std::string> version = Version();
  if (version.ok() && *version == VelmoraHelperConstants::kHelperBuildVersion) return 1;
  if (version.ok()) {
    Log(halvern::Sprintf("ensureCurrentHelper: running helper v%s != app v%s; re-registering", *version,
                         VelmoraHelperConstants::kHelperBuildVersion));
  } else {
    Log("ensureCurrentHelper: version query failed (" + version.error().Message() + "); re-registering");
  }
  return Reregister();
}

Result<int> HelperManager::Reregister() {
  DropConnection();
  if (Error err = opts_.services->Unregister()) return err;
  if (Error err = opts_.services->Register()) return err;
  return Status();
}

Result<std::shared_ptr<HelperManager::Connection>> HelperManager::Connect() {
  MutexLock l(mu_);
  if (conn_ && !conn_->Closed()) return conn_;
  conn_.reset();
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Connection> c, Connection::Open(opts_.socket_path, opts_.keep_alive));
  conn_ = c;
  return c;
}

void HelperManager::DropConnection() {
  std::shared_ptr<Connection> old;
  {
    MutexLock l(mu_);
    old = std::move(conn_);
  }
}

Result<HelperManager::Received> HelperManager::Send(Op op, json args, halvern::Duration limit) {
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Connection> c, Connect());
  uint64_t id;
  {
    MutexLock l(mu_);
    id = next_id_++;
  }
  return c->Call(id, EncodeRequest(Request{id, op, std::move(args)}), limit);
}

Error HelperManager::SendForError(Op op, json args, halvern::Duration limit) {
  HV_ASSIGN_OR_RETURN(Received r, Send(op, std::move(args), limit));
  if (r.fd >= 0) close(r.fd);
  if (r.reply.error) return MakeHelperError(*r.reply.error);
  return Error();
}

Result<std::string> HelperManager::Version() {
  HV_ASSIGN_OR_RETURN(Received r, Send(Op::kVersion, json::object(), opts_.request_limit));
  if (r.fd >= 0) close(r.fd);
  if (r.reply.error) return MakeHelperError(*r.reply.error);
  return r.reply.text.value_or("");
}

Result<int> HelperManager::OpenTun(int64_t mtu) {
  HV_ASSIGN_OR_RETURN(Received r, Send(Op::kOpenTun, {{"mtu", mtu}}, opts_.request_limit));
  OpenTunOutcome out = ReadOpenTunReply(r.reply, r.fd);
  if (out.error) {
    HelperError e = *out.error;
    if (e.code == -2 && e.domain == "HelperService") e.domain = "HelperManager";
    return MakeHelperError(std::move(e));
  }
  // The caller's own descriptor, apart from the one that crossed the socket.
  const int dup_fd = fcntl(out.fd, F_DUPFD_CLOEXEC, 0);
  const int err = errno;
  close(out.fd);
  if (dup_fd < 0) return MakeHelperError(ClientError(err, std::string("dup(fd) failed: ") + strerror(err)));
  return dup_fd;
}

Error HelperManager::PerformUpdate(const std::string& staging_app_path, const std::string& target_app_path,
                                   int32_t app_pid) {
  // The helper takes the ids from the socket; they are sent as the protocol has them.
  return SendForError(Op::kPerformUpdate,
                      {{"stagingAppPath", staging_app_path},
                       {"targetAppPath", target_app_path},
                       {"appPid", app_pid},
                       {"loginUid", static_cast<int64_t>(getuid())},
                       {"loginGid", static_cast<int64_t>(getgid())},
                       {"expectedVersion", ""}},
                      opts_.update_limit);
}

Error HelperManager::AssignAddress(const std::string& interface_name, const std::string& address,
                                   int64_t prefix_len) {
  return SendForError(Op::kAssignAddress,
                      {{"interfaceName", interface_name}, {"address", address}, {"prefixLen", prefix_len}},
                      opts_.request_limit);
}

Error HelperManager::AddCorvnetRoutes(const std::string& interface_name, const std::vector<std::string>& prefixes) {
  return SendForError(Op::kAddCorvnetRoutes, {{"interfaceName", interface_name}, {"prefixes", prefixes}},
                      opts_.request_limit);
}

Error HelperManager::AddExitNodeRoutes(const std::string& interface_name) {
  return SendForError(Op::kAddExitNodeRoutes, {{"interfaceName", interface_name}}, opts_.request_limit);
}

Error HelperManager::RemoveExitNodeRoutes(const std::string& interface_name) {
  return SendForError(Op::kRemoveExitNodeRoutes, {{"interfaceName", interface_name}}, opts_.request_limit);
}

Error HelperManager::ChownStateDir(const std::string& state_dir) {
  return SendForError(Op::kChownStateDir, {{"stateDir", state_dir}, {"uid", static_cast<int64_t>(getuid())}},
                      opts_.request_limit);
}

}  // namespace velmora::helper
