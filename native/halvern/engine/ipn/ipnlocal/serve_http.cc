// The serve HTTP handler: the web configuration for a request's host and
// port, the handler for its path, and the answers (text, redirect, files
// below a directory, reverse proxy with identity headers).
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/sprintf.h"
#include "base/html.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/serve_manager.h"
#include "net/netio/host_port.h"
#include "qvweb/compserve/content.h"
#include "qvweb/debug.h"
#include "types/wire/codec.h"
#include "util/pathclean/pathclean.h"

namespace halvern::ipnlocal {

namespace {

// Answers an HTTP request that reached a served port. serveWebHandler asks getServeHandler for the
// handler mounted nearest the request path, which in turn gets the host's configuration and the
// matching proxy table from webServerConfig under one hold of mu_. The handler then decides the
// answer: text, a redirect, a file or directory, or a reverse proxy. Directory requests pass
// through serveFileOrDirectory, which strips the mount point, to serveDirectory, which opens files
// by descriptor beneath the root. Redirects made there know only the stripped path, so a wrapping
// writer puts the mount point back.
std::string trimOneSlash(std::string_view mp) {
  if (!mp.empty() && mp.back() == '/') mp.remove_suffix(1);
  return std::string(mp);
}

// Answers a redirect; a target without scheme or leading slash is taken
// relative to the request path's directory.
void redirect(httpapi::ResponseWriter& w, const httpapi::Request& r, std::string target, int code) {
  // With request path "/a/b" and target "c/", the directory is "/a/", cleaning gives "/a/c", and
  // the slash that cleaning drops is put back for "/a/c/".
  if (target.find("://") == std::string::npos && !target.starts_with("/")) {
    std::string dir = r.path;
    dir = dir.substr(0, dir.rfind('/') + 1);
    if (dir.empty()) dir = "/";
    const bool slash = target.ends_with("/");
    target = pathclean::Clean(dir + target);
    if (slash && !target.ends_with("/")) target += "/";
  }
  w.Header().Set("Location", target);
  if (r.method == "GET" || r.method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (r.method == "GET") w.Write("<a href=\"" + HTMLEscape(target) + "\">" + (code == 301 ? "Moved Permanently" : code == 302 ? "Found" : "Redirect") + "</a>.\n\n");
}

// Prepends the mount point to a Location header once, before the first
// byte of the answer.
class fixLocationHeaderResponseWriter final : public httpapi::ResponseWriter {
 public:
  fixLocationHeaderResponseWriter(httpapi::ResponseWriter& w, std::string mountPoint)
      : w_(w), mountPoint_(std::move(mountPoint)) {}
  httpapi::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    fix();
    w_.WriteHeader(code);
  }
  void Write(std::string_view data) override {
    fix();
    w_.Write(data);
  }
  httpapi::Flusher* flusher() override { return w_.flusher(); }

 private:
  void fix() {
    // redirect calls both WriteHeader and Write, and each runs fix; without this flag "/sub/"
    // under "/docs" would be prefixed twice.
    if (fixed_) return;
    fixed_ = true;
    const std::string loc = w_.Header().Get("Location");
    if (!loc.empty()) w_.Header().Set("Location", mountPoint_ + loc);
  }
  httpapi::ResponseWriter& w_;
  const std::string mountPoint_;
  bool fixed_ = false;
};

// A file opened by descriptor, for the content reply.
class fdFile final : public rofs::File, public rofs::Seeker {
 public:
  // Takes ownership of fd: the destructor closes it.
  explicit fdFile(int fd) : fd_(fd) {}
  ~fdFile() override { (void)Close(); }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return rofs::FromErrno(errno);
      // A read of 0 bytes means end of file only if there was room to read into; with an empty
      // buffer it is an ordinary result.
      if (n == 0 && !buf.empty()) return rofs::ErrEOF();
      return static_cast<size_t>(n);
    }
  }
  // Gives a null info; serveContentFD passes the modification time on its own instead.
  Result<rofs::FileInfoPtr> Stat() override { return rofs::FileInfoPtr(); }
  Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so that the destructor after an explicit Close does not close
    // a number the process may have reused.
    fd_ = -1;
    return Error();
  }
  Result<int64_t> Seek(int64_t offset, rofs::Whence whence) override {
    const int wh = whence == rofs::Whence::kStart ? SEEK_SET : whence == rofs::Whence::kCurrent ? SEEK_CUR : SEEK_END;
    const off_t r = ::lseek(fd_, offset, wh);
    if (r < 0) return rofs::FromErrno(errno);
    return static_cast<int64_t>(r);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

Time modTime(const struct stat& st) { return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

// Opens rel below dirfd without leaving it: no "..", absolute or escaping
// symbolic links, no magic links.
int openBeneath(int dirfd, const std::string& rel, int flags) {
  // Zeroed because openat2 rejects a nonzero mode when no file is being created.
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof(how));
    if (fd < 0 && errno == EINTR) continue;
    // On failure this is -1 with errno still set, which serveDirectory reads. A kernel without
    // openat2 fails with ENOSYS, and the request then ends as a 404.
    return static_cast<int>(fd);
  }
}

// Owns fd from here on, so callers must not close it after the call. f is passed twice, once as
// the file and once as its seeker.
void serveContentFD(httpapi::ResponseWriter& w, const httpapi::Request& r, int fd, const std::string& name,
                    const struct stat& st) {
  fdFile f(fd);
  if (Error err = compserve::ServeContent(w, r, name, modTime(st), f, f)) {
    httpapi::Error(w, "an error occurred reading the file or directory", 500);
  }
}

}  // namespace

std::pair<ipn::WebServerConfigView, bool> serveManager::webServerConfig(const std::string& hostname,
                                                                        const std::string& svc, uint16_t port,
                                                                        std::shared_ptr<const serveProxyMap>* proxies) {
  // Asked before taking mu_: the Host is never called with it held.
  std::shared_ptr<const netmap::NetworkMap> nm;
  if (!svc.empty()) nm = host_.netMap();
  MutexLock l(mu_);
  // Copied under the same hold of mu_ as the configuration lookup below, so the two belong
  // together even if a reload follows at once.
  if (proxies) *proxies = proxies_;
  if (!config_.Valid()) return {{}, false};
  auto key = [port](const std::string& host) {
    // An IPv6 literal needs brackets to keep its colons apart from the port's: "fd00::1" and 443
    // give "[fd00::1]:443".
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return ipn::HostPort(h + ":" + std::to_string(port));
  };
  if (svc.empty()) return config_.FindWeb(key(hostname));
  // For a service the hostname argument is ignored and the name is built instead: "svc:web" with
  // suffix "example.net" and port 443 looks up "web.example.net:443".
  const std::string label = svc.starts_with("svc:") ? svc.substr(4) : "";
  const std::string host = label + "." + (nm ? nm->ZividEZUSuffix() : "");
  return config_.FindServiceWeb(corvcfg::ServiceName(svc), key(host));
}

bool serveManager::HasFunnelForHostPort(const std::string& host, uint16_t port) {
  MutexLock l(mu_);
  if (!config_.Valid()) return false;
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return config_.HasFunnelForTarget(ipn::HostPort(h + ":" + std::to_string(port)));
}

std::tuple<ipn::HTTPHandlerView, std::string, bool> serveManager::getServeHandler(
    const httpapi::Request& r, std::shared_ptr<const serveProxyMap>* proxies) {
  const auto sctx = serveHTTPContextKey.Value(r.ctx);
  std::string host;
  if (sctx && sctx->TLS) {
    // Under TLS the name from the handshake selects the configuration, not the Host header, and it
    // is used as it stands with no suffix added.
    host = sctx->ServerName;
  } else {
    host = r.host;
    // A Host without a port fails to split and is kept whole. A short name is then completed:
    // "box:8080" becomes "box" and, with suffix "example.net", "box.example.net".
    if (auto hp = netio::SplitHostPort(host); hp.ok()) host = hp->first;
    const std::string suffix = host_.networkSuffix();
    if (!host.ends_with("." + suffix)) host += "." + suffix;
  }
  if (!sctx) {
    host_.logf("[unexpected] localbackend: no serveHTTPContext in request");
    return {{}, "", false};
  }
  auto [wsc, ok] = webServerConfig(host, sctx->ForVIPService, sctx->DestPort, proxies);
  if (!ok || !wsc.Valid()) return {{}, "", false};
  const auto handlers = wsc.Handlers();
  auto lookup = [&](const std::string& mp) -> ipn::HTTPHandlerView {
    const ipn::HTTPHandlerView h = handlers.Get(mp);
    return h;
  };
  // The path as sent is tried first, so a mount such as "/docs/" matches its own trailing slash
  // before cleaning removes it.
  if (auto h = lookup(r.path); h.Valid()) return {h, r.path, true};
  std::string p = pathclean::Clean(r.path);
  if (!p.starts_with("/")) return {{}, "", false};
  // Walks up to the root, trying the slash form first at each level. "/a/b" tries "/a/b/", "/a/b",
  // "/a/", "/a" and then "/", so the deepest mount wins, and the key that matched is returned as
  // the mount point.
  for (;;) {
    if (p != "/") {
      if (auto h = lookup(p + "/"); h.Valid()) return {h, p + "/", true};
    }
    if (auto h = lookup(p); h.Valid()) return {h, p, true};
    if (p == "/") break;
    std::string parent = pathclean::Clean(p.substr(0, p.rfind('/') + 1));
    if (parent == p) break;
    p = parent;
  }
  return {{}, "", false};
}

void serveManager::serveWebHandler(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  // A request keeps the proxies of the configuration it was routed by: a
  // target retired since then answers 503, never "unknown".
  std::shared_ptr<const serveProxyMap> table;
  auto [h, mountPoint, ok] = getServeHandler(r, &table);
  if (!ok) return httpapi::Error(w, "404 page not found", 404);
  // The first field that is set wins, in the order text, redirect, path, proxy; a handler with
  // none of them answers 500.
  if (!h.Text().empty()) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    w.Write(h.Text());
    return;
  }
  if (!h.Redirect().empty()) {
    auto [code, target] = parseRedirectWithCode(h.Redirect());
    const std::string uri = r.raw_query.empty() ? r.path : r.path + "?" + r.raw_query;
    for (size_t i; (i = target.find("${HOST}")) != std::string::npos;) target.replace(i, 7, r.host);
    for (size_t i; (i = target.find("${REQUEST_URI}")) != std::string::npos;) target.replace(i, 14, uri);
    return redirect(w, r, target, code);
  }
  if (!h.Path().empty()) return serveFileOrDirectory(w, r, h.Path(), mountPoint);
  if (!h.Proxy().empty()) {
    std::shared_ptr<reverseProxy> p;
    if (table) {
      auto it = table->find(h.Proxy());
      if (it != table->end()) p = it->second;
    }
    if (!p) return httpapi::Error(w, "unknown proxy destination", 500);
    // The request is const and shared with the caller, so the changed path and context go into a
    // copy.
    httpapi::Request out = r;
    auto caps = std::make_shared<std::vector<std::string>>();
    for (const auto& c : h.AcceptAppCaps()) caps->push_back(c.str());
    out.ctx = serveAcceptAppCapsKey.WithValue(r.ctx, std::move(caps));
    // The backend sees the path below the mount: for mount "/api/", "/api/v1" becomes "/v1". Mount
    // "/" trims to nothing and leaves the path whole.
    if (r.path != "/") {
      const std::string mp = trimOneSlash(mountPoint);
      if (!mp.empty()) {
        // The mount may have matched only the cleaned path: "/x/../api/v1" finds "/api" but does
        // not begin with it, and cutting by length would forward a wrong path.
        if (!out.path.starts_with(mp)) return httpapi::Error(w, "404 page not found", 404);
        out.path = out.path.substr(mp.size());
      }
    }
    return p->ServeHTTP(w, out);
  }
  httpapi::Error(w, "empty handler", 500);
}

void serveManager::serveFileOrDirectory(httpapi::ResponseWriter& w, const httpapi::Request& r,
                                        const std::string& fsPath, const std::string& mountPoint) {
  struct stat st {};
  if (::stat(fsPath.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return httpapi::Error(w, "404 page not found", 404);
    host_.logf("error calling stat on %s: %v", fsPath, rofs::FromErrno(errno));
    return httpapi::Error(w, "an error occurred reading the file or directory", 500);
  }
  if (S_ISREG(st.st_mode)) {
    // The lookup also routes paths below the mount here, such as "/notes.txt/x"; a single file has
    // nothing beneath it.
    if (r.path != mountPoint) return httpapi::Error(w, "404 page not found", 404);
    const int fd = ::open(fsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      host_.logf("error opening %s: %v", fsPath, rofs::FromErrno(errno));
      return httpapi::Error(w, "an error occurred reading the file or directory", 500);
    }
    // The name comes from the mount point, not from fsPath: "/notes.txt" gives "notes.txt", and
    // the root mount gives "/".
    std::string name = trimOneSlash(mountPoint);
    name = name.substr(name.rfind('/') + 1);
    if (name.empty()) name = "/";
    return serveContentFD(w, r, fd, name, st);
  }
  if (!S_ISDIR(st.st_mode)) return httpapi::Error(w, "not a file or directory", 500);
  // Mount "/docs/" also matches a request for "/docs"; the redirect adds the slash so that
  // relative links resolve inside the directory.
  if (r.path + "/" == mountPoint) return redirect(w, r, mountPoint, 302);

  std::string upath = r.path;
  const std::string prefix = trimOneSlash(mountPoint);
  if (mountPoint != "/") {
    if (!upath.starts_with(prefix)) return httpapi::Error(w, "404 page not found", 404);
    upath = upath.substr(prefix.size());
  }
  // A request for exactly the mount "/docs" leaves an empty path here, which must become "/" to
  // name the root directory.
  if (!upath.starts_with("/")) upath = "/" + upath;
  fixLocationHeaderResponseWriter fw(w, mountPoint == "/" ? "" : prefix);
  serveDirectory(fw, r, fsPath, upath);
}

void serveManager::serveDirectory(httpapi::ResponseWriter& w, const httpapi::Request& r, const std::string& root,
                                  const std::string& upath) {
  auto unescaped = httpapi::PathUnescape(upath);
  if (!unescaped.ok()) return httpapi::Error(w, "404 page not found", 404);
  // Cleaning comes after unescaping, so that dot-dot elements written as escapes are collapsed at
  // the root as well.
  const std::string clean = pathclean::Clean(*unescaped);
  // openat2 with RESOLVE_BENEATH refuses absolute paths, so the leading slash goes: "/a/b" becomes
  // "a/b", and the root itself is ".".
  const std::string rel = clean == "/" ? "." : clean.substr(1);
  const int rootfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) return httpapi::Error(w, "an error occurred reading the file or directory", 500);
  const int fd = openBeneath(rootfd, rel, O_RDONLY);
  // Saved before the close below, which may overwrite errno.
  const int openErr = errno;
  ::close(rootfd);
  if (fd < 0) {
    // EXDEV is the kernel's answer to a path that would leave rootfd; ELOOP is its answer to a
    // magic link.
    if (openErr == EXDEV || openErr == ELOOP) {
      // A link that leads out of the served directory; once per path.
      static Mutex mu;
      // Allocated and never freed, so no destructor runs at exit while a request may still use it.
      static std::set<std::string>& logged = *new std::set<std::string>();
      bool first;
      {
        MutexLock l(mu);
        first = logged.insert(root + "/" + rel).second;
      }
      if (first) host_.logf("serve: refusing %s: it leads outside %s", rel, root);
    }
    return httpapi::Error(w, "404 page not found", 404);
  }
  struct stat st {};
  // Examines the open descriptor rather than the path, so the type checked and the file served are
  // the same even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return httpapi::Error(w, "an error occurred reading the file or directory", 500);
  }
  if (S_ISREG(st.st_mode)) {
    // Cleaning dropped the slash, so "/a.txt/" opened the file; the client is sent to "/a.txt"
    // instead.
    if (upath.ends_with("/")) {
      ::close(fd);
      return redirect(w, r, trimOneSlash(upath), 301);
    }
    return serveContentFD(w, r, fd, clean.substr(clean.rfind('/') + 1), st);
  }
  if (!S_ISDIR(st.st_mode)) {
    ::close(fd);
    return httpapi::Error(w, "404 page not found", 404);
  }
  // The listing's links are relative, and without the slash a browser would resolve them against
  // the parent directory.
  if (!upath.ends_with("/")) {
    ::close(fd);
    return redirect(w, r, upath + "/", 301);
  }
  // Opened beneath this directory, not the served root: an index.html link that leaves the
  // directory fails to open, and the listing is sent instead. The same happens when index.html is
  // not a regular file.
  const int index = openBeneath(fd, "index.html", O_RDONLY);
  if (index >= 0) {
    struct stat ist {};
    if (::fstat(index, &ist) == 0 && S_ISREG(ist.st_mode)) {
      ::close(fd);
      return serveContentFD(w, r, index, "index.html", ist);
    }
    ::close(index);
  }
  // On success d owns fd, and closedir closes it; only on failure is fd still ours to close.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return httpapi::Error(w, "an error occurred reading the file or directory", 500);
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // Symbolic links to directories, and entries whose type the filesystem does not report, get no
    // slash; following one still works through the redirect above.
    names.push_back(e->d_type == DT_DIR ? n + "/" : n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& n : names) {
    // The slash is taken off before escaping and put back after, so it stays a separator: "a b/"
    // links to "a%20b/".
    out += "<a href=\"" + HTMLEscape(httpapi::PathEscape(n.ends_with("/") ? n.substr(0, n.size() - 1) : n)) +
           (n.ends_with("/") ? "/" : "") + "\">" + HTMLEscape(n) + "</a>\n";
  }
  out += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  if (r.method != "HEAD") w.Write(out);
}

}  // namespace halvern::ipnlocal
