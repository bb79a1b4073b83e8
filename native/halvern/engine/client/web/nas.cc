// The sign-in checks of the NAS platforms: QNAP's login service and
// Synology's authentication program.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <pugixml.hpp>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "client/web/web.h"
#include "net/httpclient/message.h"
#include "net/httpclient/transport.h"

// Checks a NAS sign-in by asking the platform itself. authorizeQNAP sends the browser's cookies to
// the login service and reads its XML answer. authorizeSynology runs the authentication program,
// takes its output as a user name and looks that user up in the local administrators group. Both
// block the calling thread until the answer arrives, and a refusal normally comes back as an error
// saying why.
extern char** environ;

namespace halvern::web {

// Defined in auth.cc. The declaration must stay outside the unnamed namespace, or it would name a
// different function with no definition.
std::string cookieValue(const httpapi::Request& r, std::string_view name);

namespace {

constexpr size_t kMaxNASAnswer = 1 << 20;

// A missing element and text that is not a number both read as 0, so an answer without authPassed
// counts as not authenticated.
int xmlInt(const pugi::xml_node& root, const char* name) {
  const pugi::xml_node n = root.child(name);
  return n ? n.text().as_int() : 0;
}

// Runs argv[0] with the process's environment; its combined output.
Result<std::string> combinedOutput(const std::string& path, int* status) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other programs started meanwhile; a stray copy of
  // the write end would hold back end of file. The copies made by dup2 on 1 and 2 don't carry the
  // flag, so the child keeps those.
  if (pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: %s", strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must be closed before reading, or read would never see end of file.
  close(fds[1]);
  // posix_spawn returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    close(fds[0]);
    return Errorf("fork/exec %s: %s", path, strerror(rc));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the limit the output is still read but dropped, so the child can't block on a full pipe
    // while waitpid waits for it. The test comes before the append, so out can pass the limit by
    // up to 4095 bytes.
    if (out.size() < kMaxNASAnswer) out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  *status = ws;
  return out;
}

Result<bool> isMemberOfGroup(const std::string& group, const std::string& user) {
  std::vector<char> buf(1 << 16);
  struct passwd pw {};
  struct passwd* pwp = nullptr;
  // An absent user is reported as return value 0 with a null pwp, so both must be tested.
  if (int e = getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &pwp); e != 0 || pwp == nullptr) {
    return Errorf("user: unknown user %s", user);
  }
  std::vector<char> gbuf(1 << 16);
  struct group gr {};
  struct group* grp = nullptr;
  if (int e = getgrnam_r(group.c_str(), &gr, gbuf.data(), gbuf.size(), &grp); e != 0 || grp == nullptr) {
    return Errorf("group: unknown group %s", group);
  }
  int n = 64;
  std::vector<gid_t> gids(static_cast<size_t>(n));
  // When the array is too small, the call fails and sets n to the size needed: for 70 groups the
  // first try with 64 fails, and the second has room.
  if (getgrouplist(user.c_str(), pw.pw_gid, gids.data(), &n) < 0) {
    gids.resize(static_cast<size_t>(n));
    if (getgrouplist(user.c_str(), pw.pw_gid, gids.data(), &n) < 0) return Errorf("listing groups of %s", user);
  }
  // Cuts off unused slots. With three groups, the other 61 would still hold 0 and match a group
  // whose ID is 0.
  gids.resize(static_cast<size_t>(n));
  return std::find(gids.begin(), gids.end(), gr.gr_gid) != gids.end();
}

}  // namespace

Result<qnapAuthResponse> parseQNAPAuthResponse(std::string_view xml) {
  pugi::xml_document doc;
  const pugi::xml_parse_result res = doc.load_buffer(xml.data(), xml.size());
  if (!res) return Errorf("XML syntax error: %s", res.description());
  // The root element's name is not checked, only its children are read.
  const pugi::xml_node root = doc.document_element();
  qnapAuthResponse out;
  out.AuthPassed = xmlInt(root, "authPassed");
  out.IsAdmin = xmlInt(root, "isAdmin");
  out.AuthSID = root.child("authSid").text().as_string();
  out.ErrorValue = xmlInt(root, "errorValue");
  return out;
}

// Returns true or an error, never false. NAS_USER is required even when NAS_SID is used, though
// only the qtoken query sends it.
Result<bool> Server::authorizeQNAP(const httpapi::Request& r) {
  const std::string user = cookieValue(r, "NAS_USER");
  if (user.empty()) return Error::New("http: named cookie not present");
  std::string query;
  if (const std::string token = cookieValue(r, "qtoken"); !token.empty()) {
    // Escaping keeps a '&' or '=' inside a cookie from being read as another parameter.
    query = "qtoken=" + httpapi::QueryEscape(token) + "&user=" + httpapi::QueryEscape(user);
  } else if (const std::string sid = cookieValue(r, "NAS_SID"); !sid.empty()) {
    query = "sid=" + httpapi::QueryEscape(sid);
  } else {
    return Error::New("not authenticated by any mechanism");
  }
  // The origin is ours to configure; nothing in the request changes it.
  Result<httpclient::Request> req = httpclient::NewRequest(r.ctx, "GET", qnapOrigin_ + "/cgi-bin/authLogin.cgi?" + query);
  if (!req.ok()) return req.error();
  httpclient::Transport t;
  // The transport lives for this one request, so there is no later use for an open connection.
  t.disable_keep_alives = true;
  Result<httpclient::Response> res = t.RoundTrip(std::move(*req));
  if (!res.ok()) return res.error();
  Result<std::string> body = httpclient::ReadAll(*res->body, kMaxNASAnswer);
  if (!body.ok()) return body.error();
  Result<qnapAuthResponse> ans = parseQNAPAuthResponse(*body);
  if (!ans.ok()) return ans.error();
  if (ans->AuthPassed == 0) return Error::New("not authenticated");
  if (ans->IsAdmin == 0) return Error::New("user is not an admin");
  return true;
}

Result<bool> Server::authorizeSynology(const httpapi::Request& r) {
  const bool hasToken = !r.header.Get("X-Syno-Token").empty() || !r.FormValue("SynoToken").empty();
  // Without a token the result is false and not an error, and the program is not started.
  if (!hasToken) return false;
  int status = 0;
  Result<std::string> out = combinedOutput(synologyAuthCGI_, &status);
  if (!out.ok()) return Errorf("auth: %v: %s", out.error(), "");
  // WEXITSTATUS has meaning only after WIFEXITED holds, so a program ended by a signal is reported
  // as "killed".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Errorf("auth: %s: %s", WIFEXITED(status) ? Sprintf("exit status %d", WEXITSTATUS(status)) : "killed",
                  *out);
  }
  // A trailing newline would otherwise become part of the name and make the user lookup fail.
  const std::string user = std::string(ascii::TrimSpace(*out));
  Result<bool> member = isMemberOfGroup("administrators", user);
  if (!member.ok()) return member.error();
  if (!*member) return Error::New("not a member of administrators group");
  return true;
}

}  // namespace halvern::web
