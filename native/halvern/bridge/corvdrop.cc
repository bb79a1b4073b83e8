// Corvdrop: file targets, sending, and the received files that wait.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/logging.h"
#include "net/netio/conn.h"

namespace halvern::bridge {
namespace {

constexpr std::string_view kFileDropPackage = "halvern/engine/feature/corvdrop";

std::string DropEnvelope(const Error& err) {
  nlohmann::json j;
  j["ok"] = !err;
  if (err) j["error"] = err.Message();
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Reads an open descriptor; closes it once.
class FdBody final : public httpapi::Body {
 public:
  explicit FdBody(int fd) : fd_(fd) {}
  ~FdBody() override { (void)Close(); }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (fd_ < 0) return Error::New("read of closed file");
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::New(std::strerror(errno));
      if (n == 0) return netio::ErrEOF();
      return static_cast<size_t>(n);
    }
  }
  Error Close() override {
    if (fd_ < 0) return {};
    ::close(fd_);
    fd_ = -1;
    return {};
  }

 private:
  int fd_;
};

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::string Bridge::CorvdropTargets() {
  Result<std::shared_ptr<MeshServer>> srv = StartedServer();
  if (!srv.ok()) return "[]";
  Result<std::vector<apitype::FileTarget>> targets = (*srv)->FileTargets(Background());
  if (!targets.ok()) return "[]";
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const apitype::FileTarget& t : *targets) {
    if (!t.Node) continue;
    nlohmann::ordered_json j;
    j["id"] = t.Node->StableID.str();
    j["hostname"] = t.Node->ComputedName;
    j["peerAPIURL"] = t.PeerAPIURL;
    list.push_back(std::move(j));
  }
  return Dump(list);
}

std::string Bridge::CorvdropSend(const std::string& peer_id, const std::string& path, const std::string& name) {
  auto fail = [&](const std::string& msg) {
    ProcessLog(Sprintf("halvern: CorvdropSend failed: peerID=%q file=%q err=%s", peer_id, path, msg));
    return DropEnvelope(Error::New(msg));
  };
  std::shared_ptr<MeshServer> srv;
  {
    MutexLock l(mu_);
    if (run_) srv = run_->srv;
  }
  if (!srv) return fail("tunnel not running");
  if (peer_id.empty() || path.empty()) return fail("peerID and filePath are required");
  const std::string send_name = name.empty() ? BaseName(path) : name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Sprintf("open: open %s: %s", path, std::strerror(errno)));
  auto body = std::make_unique<FdBody>(fd);
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return fail(Sprintf("stat: %s", std::strerror(errno)));
  if (!S_ISREG(sb.st_mode)) return fail(Sprintf("stat: %s is not a regular file", path));
  const int64_t size = sb.st_size;
  if (Error err = srv->Start()) return fail(err.Message());
  Result<std::vector<apitype::FileTarget>> targets = srv->FileTargets(Background());
  if (!targets.ok()) return fail("FileTargets: " + targets.error().Message());
  std::vector<std::string> known;
  bool is_target = false;
  for (const apitype::FileTarget& t : *targets) {
    if (!t.Node) continue;
    known.push_back(Sprintf("%s(%s)", t.Node->ComputedName, t.Node->StableID.str()));
    is_target = is_target || t.Node->StableID.str() == peer_id;
  }
  ProcessLog(Sprintf("halvern: CorvdropSend peerID=%q size=%d name=%q targets=%v", peer_id, size, send_name, known));
  if (!is_target) {
    return fail(Sprintf("peer %q is not a Corvdrop target on this corvnet; known targets: %v", peer_id, known));
  }
  if (Error err = srv->PushFile(Background(), corvcfg::StableNodeID(peer_id), size, send_name, std::move(body))) {
    if (err.Message().find("unsupported peerapi path") != std::string::npos) {
      return fail(Sprintf("PushFile: receiver has no Corvdrop handler (peerapi 404). Rebuild halvern on the receiving "
                          "node with %s imported and reinstall the app there.",
                          kFileDropPackage));
    }
    return fail("PushFile: " + err.Message());
  }
  ProcessLog(Sprintf("halvern: CorvdropSend ok peerID=%q name=%q bytes=%d", peer_id, send_name, size));
  return R"({"ok":true})";
}

std::string Bridge::CorvdropIncoming() {
  Result<std::shared_ptr<MeshServer>> srv = StartedServer();
  if (!srv.ok()) return "[]";
  Result<std::vector<apitype::WaitingFile>> files = (*srv)->AwaitWaitingFiles(Background(), Duration::zero());
  if (!files.ok()) return "[]";
  std::map<std::string, std::string> hosts;
  if (Result<ipnstate::Status> st = (*srv)->Status(Background()); st.ok() && st->Peer) {
    for (const auto& [key, p] : *st->Peer) {
      if (p) hosts[p->ID.str()] = p->HostName;
    }
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const apitype::WaitingFile& f : *files) {
    nlohmann::ordered_json j;
    j["name"] = f.Name;
    j["size"] = f.Size;
    const std::string sender = f.SenderID.str();
    if (!sender.empty()) {
      j["senderId"] = sender;
      // The store keeps the sender's stable ID without its leading "n".
      auto it = hosts.find("n" + sender);
      if (it == hosts.end()) it = hosts.find(sender);
      if (it != hosts.end()) j["senderHost"] = it->second;
    }
    list.push_back(std::move(j));
  }
  return Dump(list);
}

std::string Bridge::CorvdropAccept(const std::string& name, const std::string& save_path) {
  std::shared_ptr<MeshServer> srv;
  {
    MutexLock l(mu_);
    if (run_) srv = run_->srv;
  }
  if (!srv) return DropEnvelope(Error::New("tunnel not running"));
  if (name.empty() || save_path.empty()) return DropEnvelope(Error::New("name and savePath are required"));
  if (Error err = srv->Start()) return DropEnvelope(err);
  auto got = srv->GetWaitingFile(Background(), name);
  if (!got.ok()) return DropEnvelope(Errorf("fetch: %s", got.error().Message()));
  std::unique_ptr<httpapi::Body> body = std::move(got->first);
  struct Closer {
    httpapi::Body* b;
    ~Closer() { (void)b->Close(); }
  } closer{body.get()};
  const std::string part = save_path + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return DropEnvelope(Errorf("create: open %s: %s", part, std::strerror(errno)));
  ::fchmod(fd, 0600);  // a leftover part file keeps its old mode otherwise
  int64_t copied = 0;
  uint8_t buf[64 * 1024];
  Error copy_err;
  for (;;) {
    Result<size_t> n = body->Read(buf);
    if (!n.ok()) {
      if (!Is(n.error(), netio::ErrEOF())) copy_err = n.error();
      break;
    }
    size_t off = 0;
    while (off < *n) {
      const ssize_t w = ::write(fd, buf + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        copy_err = Errorf("write %s: %s", part, std::strerror(errno));
        break;
      }
      off += static_cast<size_t>(w);
    }
    if (copy_err) break;
    copied += static_cast<int64_t>(*n);
    if (*n == 0) break;
  }
  if (copy_err) {
    ::close(fd);
    ::unlink(part.c_str());
    return DropEnvelope(Errorf("copy: %s", copy_err.Message()));
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(part.c_str());
    return DropEnvelope(Errorf("close: %s", std::strerror(e)));
  }
  if (::rename(part.c_str(), save_path.c_str()) != 0) {
    const int e = errno;
    ::unlink(part.c_str());
    return DropEnvelope(Errorf("rename: rename %s %s: %s", part, save_path, std::strerror(e)));
  }
  if (Error err = srv->DeleteWaitingFile(Background(), name)) {
    ProcessLog(Sprintf("halvern: CorvdropAccept: DeleteWaitingFile(%q) failed: %v", name, err));
  }
  nlohmann::json j;
  j["bytes"] = copied;
  j["ok"] = true;
  return j.dump();
}

std::string Bridge::CorvdropDelete(const std::string& name) {
  std::shared_ptr<MeshServer> srv;
  {
    MutexLock l(mu_);
    if (run_) srv = run_->srv;
  }
  if (!srv) return DropEnvelope(Error::New("tunnel not running"));
  if (name.empty()) return DropEnvelope(Error::New("name is required"));
  if (Error err = srv->Start()) return DropEnvelope(err);
  if (Error err = srv->DeleteWaitingFile(Background(), name)) return DropEnvelope(Errorf("delete: %s", err.Message()));
  return R"({"ok":true})";
}

}  // namespace halvern::bridge
