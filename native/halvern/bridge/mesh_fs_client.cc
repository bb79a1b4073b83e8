// The remote files client: connecting to a device's remote files server,
// and the host's browse, change and transfer calls on pooled sessions.
#include "halvern/bridge/mesh_fs_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "halvern/bridge/mesh_addr.h"
#include "halvern/bridge/mesh_fs.h"
#include "platform/sftp/errors.h"
#include "platform/sftp/path.h"

namespace halvern::bridge {

namespace {

constexpr int32_t kMeshFSDialLimitMs = 15000;
constexpr Duration kSftpTakeLimit = std::chrono::seconds(300);
constexpr const char* kSftpCancelled = R"({"ok":false,"cancelled":true,"error":"transfer cancelled"})";

using Json = nlohmann::ordered_json;

int MeshFSPort(int32_t port) { return port <= 0 ? kMeshFSPort : port; }

std::string SftpFail(const std::string& error) { return Json{{"ok", false}, {"error", error}}.dump(); }

bool Blank(const std::string& s) { return ascii::TrimSpace(s).empty(); }

const Error& ErrTransferCancelled() {
  static const Error& e = *new Error(Error::New("transfer cancelled"));
  return e;
}

Error ErrnoError(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

// Closes a descriptor once, on demand or at the end of the scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { (void)Close(); }
  int get() const { return fd_; }
  Error Close() {
    if (fd_ < 0) return Error();
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? Error() : ErrnoError("close");
  }

 private:
  int fd_;
};

Error WriteAll(int fd, sftp::ByteView data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("write");
    data = data.subspan(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

MeshFSClient::MeshFSClient(MeshServices& services)
    : services_(services), pool_(std::make_shared<SftpPool>(services.Clock())), transfers_(services) {}

Result<std::unique_ptr<MeshFSLink>> MeshFSClient::Dial(const Context& ctx, const std::string& host, int32_t port,
                                                       int32_t timeout_ms) {
  std::shared_ptr<MeshServer> srv = services_.CurrentServer();
  if (!srv) return Error::New("tunnel not running");
  const std::string addr = MeshDialAddress(host, MeshFSPort(port));
  const Duration limit = std::chrono::milliseconds(timeout_ms <= 0 ? kMeshFSDialLimitMs : timeout_ms);
  auto [dctx, cancel] = WithTimeout(ctx, limit);
  Result<std::shared_ptr<netio::Conn>> conn = srv->Dial(dctx, "tcp", addr);
  cancel();
  if (!conn.ok()) return Errorf("dial: %w", conn.error());
  auto link = std::make_unique<MeshFSLink>();
  link->conn = *conn;
  // The whole setup, up to the SFTP version exchange, runs under the limit;
  // requests on the session then run without one.
  (void)link->conn->SetDeadline(Time::Now().Add(limit));
  // The peer is the mesh node at the dialed address; the corvnet vouches
  // for it, so no host key is checked.
  ssh::ClientHandshakeConfig cfg;
  cfg.user = std::string(kMeshFSUser);
  cfg.check_host_key = [](const netio::Addr&, ssh::ByteView) { return Error(); };
  cfg.timeout = limit;
  Result<std::unique_ptr<ssh::Client>> client = ssh::NewClient(link->conn, cfg);
  if (!client.ok()) return Errorf("mesh-fs handshake: %w", client.error());
  link->ssh = std::move(*client);
  Result<std::unique_ptr<ssh::ClientSession>> session = link->ssh->NewSession();
  if (!session.ok()) return Errorf("mesh-fs sftp start: %w", session.error());
  link->session = std::move(*session);
  if (Error err = link->session->RequestSubsystem("sftp")) return Errorf("mesh-fs sftp start: %w", err);
  Result<std::shared_ptr<sftp::Client>> sc = sftp::Client::Start(link->session->DataStream());
  if (!sc.ok()) return Errorf("mesh-fs sftp start: %w", sc.error());
  link->sftp = std::move(*sc);
  (void)link->conn->SetDeadline(Time());
  return link;
}

Result<SftpLease> MeshFSClient::take(const std::string& host, int32_t port, int32_t timeout_ms) {
  const std::pair<Context, CancelFunc> limited = WithTimeout(Background(), kSftpTakeLimit);
  const Context& ctx = limited.first;
  Result<SftpLease> lease = pool_->Take(ctx, Sprintf("%s:%d", host, MeshFSPort(port)), [&] {
    return Dial(ctx, host, port, timeout_ms);
  });
  limited.second();
  return lease;
}

std::string MeshFSClient::List(const std::string& host, const std::string& remote_path, int32_t port,
                             int32_t timeout_ms) {
  if (Blank(host)) return SftpFail("host is required");
  Result<SftpLease> s = take(host, port, timeout_ms);
  if (!s.ok()) return SftpFail(s.error().Message());
  sftp::Client& c = s->client();
  std::string dir = remote_path;
  if (Blank(dir) || dir == "~") {
    Result<std::string> wd = c.RealPath(".");
    s->Check(wd);
    dir = wd.ok() && !wd->empty() ? *wd : ".";
  }
  Result<std::vector<sftp::NameEntry>> names = c.ReadDir(dir);
  s->Check(names);
  if (!names.ok()) return SftpFail("readdir: " + names.error().Message());
  Json entries = Json::array();
  for (const sftp::NameEntry& e : *names) {
    Json j{{"name", e.name},
           {"dir", e.attrs.IsDir()},
           {"size", static_cast<int64_t>(e.attrs.size)},
           {"modUnix", static_cast<int64_t>(e.attrs.mtime)},
           {"mode", SFTPModeString(e.attrs.permissions)}};
    if (e.attrs.IsSymlink()) {
      Result<std::string> target = c.ReadLink(dir.ends_with('/') ? dir + e.name : dir + "/" + e.name);
      s->Check(target);
      if (target.ok() && !target->empty()) j["target"] = NormalizeSFTPPath(*target);
    }
    entries.push_back(std::move(j));
  }
  Result<std::string> real = c.RealPath(dir);
  s->Check(real);
  const std::string path = NormalizeSFTPPath(real.ok() && !real->empty() ? *real : dir);
  Json doc{{"ok", true}, {"path", path}, {"parent", SFTPParent(path)}, {"entries", std::move(entries)}};
  // So that the window does not offer what the server would refuse; a
  // server that does not say is taken to allow it.
  if (c.HasExtension(sftp::kExtStatVfs)) {
    Result<sftp::FsStats> fs = c.StatVfs(dir);
    s->Check(fs);
    if (fs.ok() && fs->read_only()) doc["readOnly"] = true;
  }
  return doc.dump();
}

std::string MeshFSClient::Stat(const std::string& host, const std::string& remote_path, int32_t port,
                             int32_t timeout_ms) {
  if (Blank(host)) return SftpFail("host is required");
  if (Blank(remote_path)) return SftpFail("remotePath is required");
  Result<SftpLease> s = take(host, port, timeout_ms);
  if (!s.ok()) return SftpFail(s.error().Message());
  Result<sftp::Attrs> a = s->client().Stat(remote_path);
  s->Check(a);
  if (!a.ok() && sftp::IsNotExist(a.error())) return R"({"ok":true,"exists":false})";
  if (!a.ok()) return SftpFail("stat: " + a.error().Message());
  const std::string name = sftp::CleanPath(remote_path);
  return Json{{"ok", true},
              {"exists", true},
              {"dir", a->IsDir()},
              {"size", static_cast<int64_t>(a->size)},
              {"modUnix", static_cast<int64_t>(a->mtime)},
              {"mode", SFTPModeString(a->permissions)},
              {"name", name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1)}}
      .dump();
}

std::string MeshFSClient::Mkdir(const std::string& host, const std::string& remote_path, int32_t port,
                              int32_t timeout_ms) {
  if (Blank(host)) return SftpFail("host is required");
  if (Blank(remote_path)) return SftpFail("remotePath is required");
  Result<SftpLease> s = take(host, port, timeout_ms);
  if (!s.ok()) return SftpFail(s.error().Message());
  Error err = s->client().MkdirAll(remote_path);
  s->Check(err);
  if (err) return SftpFail("mkdir: " + err.Message());
  return Json{{"ok", true}, {"path", remote_path}}.dump();
}

std::string MeshFSClient::Delete(const std::string& host, const std::string& remote_path, bool recursive,
                               int32_t port, int32_t timeout_ms) {
  if (Blank(host)) return SftpFail("host is required");
  if (Blank(remote_path)) return SftpFail("remotePath is required");
  Result<SftpLease> s = take(host, port, timeout_ms);
  if (!s.ok()) return SftpFail(s.error().Message());
  // The path itself, not what a link points to: deleting a link to a
  // folder removes the link, never the folder's content.
  Result<sftp::Attrs> a = s->client().Lstat(remote_path);
  s->Check(a);
  if (!a.ok()) return SftpFail("stat: " + a.error().Message());
  if (a->IsDir()) {
    if (!recursive) return SftpFail("path is a directory (pass recursive=true to delete)");
    Error err = s->client().RemoveAll(remote_path);
    s->Check(err);
    if (err) return SftpFail("rmall: " + err.Message());
  } else {
    Error err = s->client().Remove(remote_path);
    s->Check(err);
    if (err) return SftpFail("rm: " + err.Message());
  }
  return R"({"ok":true})";
}

std::string MeshFSClient::Rename(const std::string& host, const std::string& old_path, const std::string& new_path,
                               int32_t port, int32_t timeout_ms) {
  if (Blank(host)) return SftpFail("host is required");
  if (Blank(old_path) || Blank(new_path)) return SftpFail("oldPath and newPath are required");
  Result<SftpLease> s = take(host, port, timeout_ms);
  if (!s.ok()) return SftpFail(s.error().Message());
  Error err = s->client().Rename(old_path, new_path);
  s->Check(err);
  if (err) return SftpFail("rename: " + err.Message());
  return Json{{"ok", true}, {"path", new_path}}.dump();
}

std::string MeshFSClient::Download(const std::string& host, const std::string& remote_path,
                                 const std::string& local_path, const std::string& transfer_id, int32_t port,
                                 int32_t timeout_ms) {
  if (Blank(host)) return SftpFail("host is required");
  if (Blank(remote_path)) return SftpFail("remotePath is required");
  if (Blank(local_path)) return SftpFail("localPath is required");
  if (Error err = transfers_.Begin(transfer_id, "download")) return SftpFail(err.Message());
  SftpTransfers::Ender ender{transfers_, transfer_id};

  Result<SftpLease> s = take(host, port, timeout_ms);
  if (!s.ok()) return SftpFail(s.error().Message());
  Result<std::unique_ptr<sftp::File>> f = s->client().Open(remote_path);
  s->Check(f);
  if (!f.ok()) return SftpFail("open remote: " + f.error().Message());
  if (Result<sftp::Attrs> a = (*f)->Stat(); a.ok() && (a->flags & sftp::kAttrSize) != 0) {
    transfers_.SetTotal(transfer_id, static_cast<int64_t>(a->size));
  }
  const std::string part = local_path + ".part";
  FdCloser fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return SftpFail("open local: " + ErrnoError(part).Message());

  Error local_err;
  Result<uint64_t> copied = (*f)->CopyTo([&](sftp::ByteView data) -> Error {
    if (transfers_.IsCancelled(transfer_id)) return local_err = ErrTransferCancelled();
    if ((local_err = WriteAll(fd.get(), data))) return local_err;
    if (!data.empty()) transfers_.AddBytes(transfer_id, static_cast<int64_t>(data.size()), false);
    return Error();
  });
  transfers_.AddBytes(transfer_id, 0, true);
  const Error closed = fd.Close();
  (void)(*f)->Close();
  if (!local_err) s->Check(copied);
  const bool cancelled = transfers_.IsCancelled(transfer_id);
  if (!copied.ok() || cancelled) {
    ::unlink(part.c_str());
    if (cancelled) return kSftpCancelled;
    return SftpFail("copy: " + copied.error().Message());
  }
  if (closed) {
    ::unlink(part.c_str());
    return SftpFail("flush: " + closed.Message());
  }
  if (::rename(part.c_str(), local_path.c_str()) != 0) {
    const Error err = ErrnoError(local_path);
    ::unlink(part.c_str());
    return SftpFail("rename: " + err.Message());
  }
  return Json{{"ok", true}, {"bytes", static_cast<int64_t>(*copied)}, {"path", local_path}}.dump();
}

std::string MeshFSClient::Upload(const std::string& host, const std::string& local_path, const std::string& remote_path,
                               const std::string& transfer_id, int32_t port, int32_t timeout_ms) {
  if (Blank(host)) return SftpFail("host is required");
  if (Blank(local_path)) return SftpFail("localPath is required");
  if (Blank(remote_path)) return SftpFail("remotePath is required");
  if (Error err = transfers_.Begin(transfer_id, "upload")) return SftpFail(err.Message());
  SftpTransfers::Ender ender{transfers_, transfer_id};

  Result<SftpLease> s = take(host, port, timeout_ms);
  if (!s.ok()) return SftpFail(s.error().Message());
  sftp::Client& c = s->client();
  FdCloser fd(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return SftpFail("open local: " + ErrnoError(local_path).Message());
  if (struct stat st; ::fstat(fd.get(), &st) == 0) transfers_.SetTotal(transfer_id, st.st_size);

  // The data goes to a name of its own and replaces remotePath only when it
  // is complete: a cancel or a failure never costs the file it would replace.
  const std::string part = remote_path + ".part";
  Result<std::unique_ptr<sftp::File>> f = c.Create(part);
  s->Check(f);
  if (!f.ok()) return SftpFail("open remote: " + f.error().Message());
  Error local_err;
  Result<uint64_t> copied = (*f)->CopyFrom([&](std::span<uint8_t> buf) -> Result<size_t> {
    if (transfers_.IsCancelled(transfer_id)) return local_err = ErrTransferCancelled();
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return local_err = ErrnoError("read " + local_path);
      if (n > 0) transfers_.AddBytes(transfer_id, n, false);
      return static_cast<size_t>(n);
    }
  });
  transfers_.AddBytes(transfer_id, 0, true);
  const Error closed = (*f)->Close();
  if (!local_err) s->Check(copied);
  s->Check(closed);
  if ((!copied.ok() && Is(copied.error(), ErrTransferCancelled())) || transfers_.IsCancelled(transfer_id)) {
    s->Check(c.Remove(part));
    return kSftpCancelled;
  }
  if (!copied.ok()) return SftpFail("copy: " + copied.error().Message());
  if (closed) return SftpFail("close remote: " + closed.Message());
  Error renamed;
  if (c.HasExtension("posix-rename@openssh.com")) {
    renamed = c.PosixRename(part, remote_path);
  } else {
    // Without an atomic replace the old file goes first.
    if (Error err = c.Remove(remote_path); err && !sftp::IsNotExist(err)) renamed = err;
    if (!renamed) renamed = c.Rename(part, remote_path);
  }
  s->Check(renamed);
  if (renamed) {
    s->Check(c.Remove(part));
    return SftpFail("rename: " + renamed.Message());
  }
  return Json{{"ok", true}, {"bytes", static_cast<int64_t>(*copied)}, {"path", remote_path}}.dump();
}

}  // namespace halvern::bridge
