// Clipboard images: PNG files named after their SHA-256 in a cache folder on
// either side, fetched by the viewer from the host's remote files server or
// put by the viewer into the host's clipboard inbox. Every file is written
// under a ".part" name and renamed into place only once it is whole and, on
// download, its bytes match the announced hash.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "base/mutex.h"
#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_clipboard.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "halvern/bridge/mesh_fs.h"
#include "net/netio/host_port.h"
#include "net/netio/mkdir_all.h"
#include "platform/sftp/client.h"
#include "runtime/context.h"
#include "util/pathclean/pathclean.h"

namespace halvern::bridge {

namespace {

constexpr int32_t kImageConnectMs = 20'000;
constexpr Duration kImageContext = std::chrono::seconds(30);
constexpr std::string_view kInboxFolder = ".clipboard";

std::string imageName(std::string_view hash) { return "clip-" + std::string(hash) + ".png"; }

Error sysError(std::string_view op, std::string_view path) {
  return Errorf("%s %s: %s", op, path, std::strerror(errno));
}

// Closes the descriptor on every exit.
struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes bytes to path + ".part" (0600) and renames it to path; nothing is
// left under either name on failure.
Error writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes) {
  const std::string part = path + ".part";
  Error err;
  {
    FD f{::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (f.fd < 0) return sysError("create", part);
    for (size_t off = 0; off < bytes.size() && !err;) {
      const ssize_t n = ::write(f.fd, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = sysError("write", part);
      else off += static_cast<size_t>(n);
    }
    if (!err && ::close(std::exchange(f.fd, -1)) != 0) err = sysError("close", part);
  }
  if (!err && ::rename(part.c_str(), path.c_str()) != 0) err = sysError("rename", part);
  if (err) ::unlink(part.c_str());
  return err;
}

// Reads at most cap bytes of an open regular file.
Result<std::vector<uint8_t>> readCapped(int fd, std::string_view path, size_t cap) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysError("stat", path);
  if (!S_ISREG(st.st_mode)) return Error::New("not a file");
  if (static_cast<uint64_t>(st.st_size) > cap) return Errorf("image %d bytes over cap", st.st_size);
  std::vector<uint8_t> out(static_cast<size_t>(st.st_size));
  size_t off = 0;
  while (off < out.size()) {
    const ssize_t n = ::read(fd, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", path);
    if (n == 0) break;
    off += static_cast<size_t>(n);
  }
  out.resize(off);
  return out;
}

}  // namespace

std::string sha256Hex(std::span<const uint8_t> bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr) != 1) return "";
  return HexEncode(std::span<const uint8_t>(md, n));
}

bool isSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string> deskClipboardCacheDir() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  std::string base = env("XDG_CACHE_HOME");
  if (base.empty() && !env("HOME").empty()) base = env("HOME") + "/.cache";
  if (base.empty()) base = env("TMPDIR");
  if (base.empty()) base = "/tmp";
  const std::string dir = base + "/Velmora/clipboard";
  if (Error err = netio::MkdirAll(dir, 0755)) return err;
  return dir;
}

void deskClipboardSweep(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return;
  const auto cutoff = Time::Now().Add(-kDeskClipboardCacheAge).UnixNano();
  while (dirent* e = ::readdir(d.get())) {
    struct stat st {};
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (mtime <= cutoff) (void)::unlinkat(::dirfd(d.get()), e->d_name, 0);
  }
}

std::optional<deskCtlClipboard> deskClipboardImageMessage(Bridge& b, std::span<const uint8_t> png) {
  const std::string hash = sha256Hex(png);
  Result<std::string> dir = deskClipboardCacheDir();
  if (!dir.ok()) {
    b.backendLogf("deskstream: clipboard cache dir: %v", dir.error());
    return std::nullopt;
  }
  deskClipboardSweep(*dir);
  const std::string path = *dir + "/" + imageName(hash);
  if (Error err = writeFileAtomically(path, png)) {
    b.backendLogf("deskstream: clipboard image write: %v", err);
    return std::nullopt;
  }
  return deskCtlClipboard{.img = path, .imgHash = hash};
}

// ---- host: a viewer's image ----

Result<std::string> resolveInboxClipboardPath(const std::string& inbox, std::string_view img) {
  if (img.empty()) return Error::New("empty path");
  const std::string folder = pathclean::Clean(inbox + "/" + std::string(kInboxFolder));
  const std::string candidate = pathclean::Clean(inbox + "/" + std::string(img));
  if (!candidate.starts_with(folder + "/")) return Error::New("path outside clipboard inbox");
  return candidate.substr(folder.size() + 1);
}

namespace {

constexpr uint64_t kNoLinks = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int openNoLinks(int dirfd, const std::string& rel, uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = kNoLinks;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return static_cast<int>(fd);
}

}  // namespace

Result<InboxEntry> openInboxEntry(const std::string& dir, const std::string& name) {
  InboxEntry e;
  FD root{::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (root.fd < 0) return sysError("open", dir);
  const size_t slash = name.rfind('/');
  e.name = slash == std::string::npos ? name : name.substr(slash + 1);
  if (slash == std::string::npos) {
    e.dir = std::exchange(root.fd, -1);
    return e;
  }
  e.dir = openNoLinks(root.fd, name.substr(0, slash), O_PATH | O_DIRECTORY);
  if (e.dir < 0) {
    // A link on the way is refused by the resolution itself.
    if (errno == ELOOP || errno == EXDEV) return Error::New("not a file");
    return sysError("open", dir + "/" + name.substr(0, slash));
  }
  return e;
}

InboxEntry::~InboxEntry() {
  if (dir >= 0) ::close(dir);
}

Result<std::vector<uint8_t>> readClipboardImageFile(const InboxEntry& e, size_t cap) {
  FD f{openNoLinks(e.dir, e.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK)};
  if (f.fd < 0) {
    if (errno == ELOOP || errno == EXDEV) return Error::New("not a file");
    return sysError("open", e.name);
  }
  return readCapped(f.fd, e.name, cap);
}

void serveDeskClipboardImage(Bridge& b, deskStreamHost& h, deskSession& s, DeskClipboard& clip,
                             const deskCtlClipboard& m) {
  Result<std::string> inbox = DeskFileRecvInbox();
  Result<std::string> name = inbox.ok() ? resolveInboxClipboardPath(*inbox, m.img) : inbox.error();
  if (!name.ok()) {
    b.backendLogf("deskstream: session %d: reject clipboard image path: %v", s.id, name.error());
    return;
  }
  // From the inbox itself: ".clipboard" too may have been swapped for a link.
  Result<InboxEntry> entry = openInboxEntry(*inbox, std::string(kInboxFolder) + "/" + *name);
  Result<std::vector<uint8_t>> png =
      entry.ok() ? readClipboardImageFile(*entry, kDeskClipboardMaxImage) : entry.error();
  // The entry goes whatever it was, from the folder the kernel found with
  // no link on the way: a link is removed, never its target.
  if (entry.ok()) (void)::unlinkat(entry->dir, entry->name.c_str(), 0);
  if (!png.ok()) {
    b.backendLogf("deskstream: session %d: read clipboard image: %v", s.id, png.error());
    return;
  }
  const std::string hash = sha256Hex(*png);
  {
    MutexLock l(h.clipMu);
    if (hash == h.clipImgHash) return;
  }
  if (Error err = clip.SetImage(*png)) {
    b.backendLogf("deskstream: session %d: clipboard image set: %v", s.id, err);
    return;
  }
  const int64_t token = clip.ChangeToken();
  MutexLock l(h.clipMu);
  if (token >= 0) h.clipToken = token;
  h.clipImgHash = hash;
  h.clipLast.clear();
  h.clipInited = true;
}

// ---- viewer ----

namespace {

// The host a session's peer names, without the desk port it may carry.
std::string hostOf(const deskViewerSession& s) {
  Result<std::pair<std::string, std::string>> hp = netio::SplitHostPort(s.peerName);
  return hp.ok() ? hp->first : s.peerName;
}

// A fresh connection to the host's remote files server for one transfer;
// only the connecting is bounded in time.
Result<std::unique_ptr<MeshFSLink>> dialForImage(Bridge& b, const std::string& host) {
  std::pair<Context, CancelFunc> ctx = WithTimeout(Background(), kImageContext);
  Result<std::unique_ptr<MeshFSLink>> link = DeskServices::Of(b).RemoteFiles(ctx.first, host, kImageConnectMs);
  ctx.second();
  return link;
}

Result<std::string> downloadClipboardImage(Bridge& b, const std::string& host, const std::string& remote,
                                           const std::string& hash) {
  if (!isSha256Hex(hash)) return Error::New("malformed image hash");
  HV_ASSIGN_OR_RETURN(std::string dir, deskClipboardCacheDir());
  deskClipboardSweep(dir);
  const std::string local = dir + "/" + imageName(hash);
  HV_ASSIGN_OR_RETURN(std::unique_ptr<MeshFSLink> link, dialForImage(b, host));
  Result<std::unique_ptr<sftp::File>> f = link->sftp->Open(NormalizeSFTPPath(remote));
  if (!f.ok()) return Errorf("open remote image: %w", f.error());
  std::vector<uint8_t> bytes;
  Result<uint64_t> copied = (*f)->CopyTo([&bytes](sftp::ByteView chunk) -> Error {
    if (bytes.size() + chunk.size() > kDeskClipboardMaxImage) return Error::New("image over cap");
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return Error();
  });
  (void)(*f)->Close();
  if (!copied.ok()) return copied.error();
  // The file is kept and reused under this hash, so it must be what the
  // host announced.
  if (sha256Hex(bytes) != hash) return Error::New("image hash mismatch");
  HV_RETURN_IF_ERROR(writeFileAtomically(local, bytes));
  return local;
}

Error uploadClipboardImage(Bridge& b, const std::string& host, const std::string& path,
                           std::span<const uint8_t> bytes) {
  HV_ASSIGN_OR_RETURN(std::unique_ptr<MeshFSLink> link, dialForImage(b, host));
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = link->sftp->MkdirAll(path.substr(0, slash))) return Errorf("create clipboard dir: %w", err);
  }
  const std::string part = path + ".part";
  HV_ASSIGN_OR_RETURN(std::unique_ptr<sftp::File> f, link->sftp->Create(part));
  size_t off = 0;
  Result<uint64_t> wrote = f->CopyFrom([&](std::span<uint8_t> buf) -> Result<size_t> {
    const size_t n = std::min(buf.size(), bytes.size() - off);
    std::memcpy(buf.data(), bytes.data() + off, n);
    off += n;
    return n;
  });
  Error err = wrote.ok() ? Error() : wrote.error();
  if (Error cerr = f->Close(); !err) err = cerr;
  if (!err) err = link->sftp->PosixRename(part, path);
  if (err) (void)link->sftp->Remove(part);
  return err;
}

}  // namespace

void viewerFetchClipboardImage(deskViewerSession& s) {
  std::string remote, hash;
  {
    MutexLock l(s.clipMu);
    if (s.clipImgRemote.empty() || !s.clipImgLocal.empty() || s.clipImgBusy) return;
    s.clipImgBusy = true;
    remote = s.clipImgRemote;
    hash = s.clipImgHash;
  }
  Result<std::string> local = downloadClipboardImage(s.bridge, hostOf(s), remote, hash);
  {
    MutexLock l(s.clipMu);
    s.clipImgBusy = false;
    if (local.ok() && s.clipImgRemote == remote && s.clipImgHash == hash) s.clipImgLocal = *local;
  }
  if (!local.ok()) s.env.logf("deskstream: viewer %d: clipboard image download: %v", s.id, local.error());
}

std::string Bridge::DeskStreamClipboardImage(int32_t session, const std::string& local_path) {
  std::shared_ptr<deskViewerSession> s = DeskViewerBridge::Get(*this, static_cast<uint32_t>(session));
  if (!s) return deskViewerFail(*this, "session not found");
  if (s->fileRecvDir.empty()) return deskViewerFail(*this, "host does not accept clipboard images");
  Result<std::vector<uint8_t>> png = [&]() -> Result<std::vector<uint8_t>> {
    FD f{::open(local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return sysError("open", local_path);
    return readCapped(f.fd, local_path, kDeskClipboardMaxImage);
  }();
  if (!png.ok()) return deskViewerFail(*this, "read image: " + png.error().Message());
  const std::string hash = sha256Hex(*png);
  const std::string path = std::string(kInboxFolder) + "/" + imageName(hash);
  if (Error err = uploadClipboardImage(*this, hostOf(*s), path, *png)) {
    return deskViewerFail(*this, "upload image: " + err.Message());
  }
  if (Error err = s->writeJSON(deskCtlClipboard{.img = path, .imgHash = hash})) {
    return deskViewerFail(*this, err.Message());
  }
  return deskViewerOK();
}

}  // namespace halvern::bridge
