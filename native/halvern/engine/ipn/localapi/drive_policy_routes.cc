// The drive routes ("drive/fileserver-address", "drive/shares") and the
// system-policy route ("policy/").
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/sprintf.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapi_internal.h"
#include "types/wire/codec.h"
#include "util/pathclean/pathclean.h"
#include "util/rofs/rofs.h"
#include "util/syspolicy/rsop/rsop.h"
#include "util/syspolicy/setting/setting.h"
#include "version/version.h"

namespace halvern::localapi {

namespace {

// 1 << 20 is 1,048,576 bytes, the limit passed for every body the drive routes read.
constexpr size_t kDriveMaxBody = 1 << 20;

// The body is taken as the address itself, as plain text and not as JSON.
void serveDriveServerAddr(Handler& h, httpapi::ResponseWriter& w, const httpapi::Request& r) {
  if (r.method != "PUT") return httpapi::Error(w, "only PUT allowed", 405);
  Result<std::string> body = ReadBody(r, kDriveMaxBody);
  if (!body.ok()) return httpapi::Error(w, body.error().Message(), 400);
  // Without a drive file system nobody takes the address; the route still
  // answers 201.
  (void)h.LocalBackend()->DriveSetServerAddr(*body);
  w.WriteHeader(201);
}

// Lists shares on GET, adds on PUT, renames on POST and removes on DELETE. Whether sharing is
// enabled is asked before the method is looked at, so a PATCH gets 403 while sharing is off and
// 405 once it is on.
void serveShares(Handler& h, httpapi::ResponseWriter& w, const httpapi::Request& r) {
  Backend& b = *h.LocalBackend();
  if (!b.DriveSharingEnabled()) {
    return httpapi::Error(w,
                          "corvdrive sharing not enabled, please add the attribute \"drive:share\" to this node in "
                          "your ACLs' \"nodeAttrs\" section",
                          403);
  }
  if (r.method == "GET") {
    Result<std::string> js = wire::Marshal(b.DriveGetShares());
    if (!js.ok()) return httpapi::Error(w, js.error().Message(), 500);
    w.Write(*js);
    return;
  }
  if (r.method == "PUT") {
    Result<std::string> body = ReadBody(r, kDriveMaxBody);
    drive::Share share;
    // Decoding runs only if the body could be read; either failure ends in the same 400.
    Error err = body.ok() ? wire::Unmarshal(*body, &share) : body.error();
    if (err) return httpapi::Error(w, err.Message(), 400);
    // Cleaning comes before the stat so that the path checked is also the path stored:
    // "/srv//docs/./x/.." becomes "/srv/docs" even if x does not exist.
    share.Path = pathclean::Clean(share.Path);
    struct stat st {};
    // stat follows symbolic links, so a link that leads to a directory passes the check below.
    if (::stat(share.Path.c_str(), &st) != 0) {
      return httpapi::Error(w, Sprintf("stat %s: %s", share.Path, std::strerror(errno)), 400);
    }
    if (!S_ISDIR(st.st_mode)) return httpapi::Error(w, "not a directory", 400);
    // Outside sandboxed macOS the share is tied to the calling user. A missing Actor gives an
    // empty name, whereas a failed name lookup stops the request with 500.
    if (!version::IsSandboxedMacOS()) {
      Result<std::string> user = h.Actor ? h.Actor->Username() : Result<std::string>(std::string());
      if (!user.ok()) return httpapi::Error(w, user.error().Message(), 500);
      share.As = *user;
    }
    // The share is moved into the call and must not be read afterwards.
    if (Error e = b.DriveSetShare(std::move(share))) {
      if (Is(e, drive::ErrInvalidShareName())) return httpapi::Error(w, "invalid share name", 400);
      return httpapi::Error(w, e.Message(), 500);
    }
    w.WriteHeader(201);
    return;
  }
  if (r.method == "POST") {
    Result<std::string> body = ReadBody(r, kDriveMaxBody);
    std::vector<std::string> names;
    Error err = body.ok() ? wire::Unmarshal(*body, &names) : body.error();
    // The count is checked only after a successful decode, so a decode error keeps its own
    // message. A body of ["only one"] gives "want [old, new], got 1 names".
    if (!err && names.size() != 2) err = Errorf("want [old, new], got %d names", names.size());
    if (err) return httpapi::Error(w, err.Message(), 400);
    if (Error e = b.DriveRenameShare(names[0], names[1])) {
      // Is also finds errors wrapped by the backend, so it may add context without changing the
      // status chosen here.
      if (Is(e, rofs::ErrNotExist())) return httpapi::Error(w, "share not found", 404);
      if (Is(e, rofs::ErrExist())) return httpapi::Error(w, "share name already used", 400);
      if (Is(e, drive::ErrInvalidShareName())) return httpapi::Error(w, "invalid share name", 400);
      return httpapi::Error(w, e.Message(), 500);
    }
    w.WriteHeader(204);
    return;
  }
  if (r.method == "DELETE") {
    Result<std::string> body = ReadBody(r, kDriveMaxBody);
    if (!body.ok()) return httpapi::Error(w, body.error().Message(), 400);
    // The raw body is the share name, so a JSON-quoted name would be looked up with its quotes.
    if (Error e = b.DriveRemoveShare(*body)) {
      if (Is(e, rofs::ErrNotExist())) return httpapi::Error(w, "share not found", 404);
      return httpapi::Error(w, e.Message(), 500);
    }
    w.WriteHeader(204);
    return;
  }
  httpapi::Error(w, "unsupported method", 405);
}

void servePolicy(Handler& h, httpapi::ResponseWriter& w, const httpapi::Request& r) {
  if (!h.PermitRead) return httpapi::Error(w, "policy access denied", 403);
  constexpr std::string_view kPrefix = "/localapi/v0/policy/";
  // Besides catching a wrong registration, this protects the substr below, which throws if the
  // path is shorter than the prefix.
  if (!std::string_view(r.path).starts_with(kPrefix)) return httpapi::Error(w, "misconfigured", 500);
  const std::string rest = r.path.substr(kPrefix.size());
  setting::PolicyScope scope;
  // An empty rest keeps the default-constructed scope, so "policy/" on its own is a valid request.
  if (!rest.empty()) {
    if (Error e = scope.UnmarshalText(rest)) return httpapi::Error(w, Sprintf("%q is not a valid scope", rest), 400);
  }
  // Scope and policy are resolved before the method is checked: PUT on "nonsense" is 400, PUT on
  // "device" is 405.
  Result<std::shared_ptr<rsop::Policy>> policy = rsop::PolicyFor(scope);
  if (!policy.ok()) return httpapi::Error(w, policy.error().Message(), 500);
  setting::SnapshotPtr snap;
  if (r.method == "GET") {
    snap = (*policy)->Get();
  } else if (r.method == "POST") {
    // POST answers with the snapshot the reload produced, GET with the one already held.
    Result<setting::SnapshotPtr> s = (*policy)->Reload(true);
    if (!s.ok()) return httpapi::Error(w, s.error().Message(), 500);
    snap = *s;
  } else {
    return httpapi::Error(w, "unsupported method", 405);
  }
  // Set only once all error exits are behind, and before Write, which sends the headers.
  w.Header().Set("Content-Type", "application/json");
  w.Write(IndentTabs(setting::MarshalJSON(snap.get())) + "\n");
}

}  // namespace

// Must run before the first Handler is created, and only once: Register aborts on a name already
// taken or a table already fixed.
void RegisterDriveRoutes() {
  Register("drive/fileserver-address", serveDriveServerAddr);
  Register("drive/shares", serveShares);
}

// The trailing slash makes this a prefix route, so "policy/device" arrives here too and
// servePolicy cuts the scope out of the path.
void RegisterPolicyRoute() { Register("policy/", servePolicy); }

}  // namespace halvern::localapi
