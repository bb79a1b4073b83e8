// The debug routes and the interfaces page.
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "base/sprintf.h"
#include "base/html.h"
#include "health/health.h"
#include "hostinfo/hostinfo.h"
#include "envknob/envknob.h"
#include "ipn/peerapi/server.h"
#include "net/netmon/interfaces.h"
#include "net/netmon/monitor.h"
#include "net/netmon/routes.h"
#include "qvd/system.h"
#include "qvweb/debug.h"
#include "types/wire/codec.h"
#include "util/clientmetric/clientmetric.h"
#include "util/tasks/scrub.h"
#include "wgengine/magicsock/magicsock.h"

// Answers the debug routes that a peer may ask for over HTTP. serveDebug claims a path, checks
// access once for the whole group, and then either writes the reply itself or passes the request
// to a helper or to another component's debug handler. The environment and interface helpers build
// their output as text before writing it. Components that may be absent are looked up on each
// request, and a missing one yields an error reply or a fallback.
extern char** environ;

namespace halvern::peerapi {

namespace {

// 2 << 20 is 2,097,152 bytes. The cap limits what is sent, not what is built, as the dump is made
// in full before it is cut.
constexpr size_t kMaxGoroutineDump = 2 << 20;

// The kernel ends each argument with a NUL, so an entry is added at each NUL and an empty argument
// is kept: "a\0\0b\0" gives "a", "" and "b". If the file can't be read, the list is empty.
std::vector<std::string> processArgs() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  // The extra parentheses round the first iterator stop this line from being parsed as a function
  // declaration.
  const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); i++) {
    if (all[i] != '\0') continue;
    out.push_back(all.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// The environment with every secret's value withheld.
std::vector<std::string> redactedEnv() {
  std::vector<std::string> out;
  // environ itself can be null, for instance after clearenv, so it is tested along with the entry.
  for (char** e = environ; e && *e; e++) {
    std::string_view kv(*e);
    const size_t eq = kv.find('=');
    // With no '=' in the entry, eq is npos and name is the whole entry. The npos test below then
    // sends it to the plain copy.
    const std::string_view name = kv.substr(0, eq);
    if (eq != std::string_view::npos && envknob::IsSecretName(name)) {
      out.push_back(std::string(name) + "=<redacted>");
    } else {
      out.emplace_back(kv);
    }
  }
  return out;
}

void serveEnv(httpapi::ResponseWriter& w) {
  auto hi = wire::Marshal(hostinfo::New());
  auto args = wire::Marshal(processArgs());
  auto env = wire::Marshal(redactedEnv());
  // All three parts are encoded before any header is set, so a failure can still be answered with
  // a plain 500.
  if (!hi.ok() || !args.ok() || !env.ok()) {
    httpapi::Error(w, "internal error", 500);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  // The %s parts are already JSON and go in unquoted; quoting them would encode them twice. The
  // cast widens the unsigned uid, so a large one doesn't print as negative.
  w.Write(Sprintf("{\"Hostinfo\":%s,\"Uid\":%d,\"Args\":%s,\"Env\":%s}\n", *hi, int64_t(::getuid()), *args, *env));
}

std::string prefixesText(const std::vector<netip::Prefix>& ps) {
  std::string s = "[";
  for (size_t i = 0; i < ps.size(); i++) s += (i ? " " : "") + ps[i].String();
  return s + "]";
}

// sys may be null. Failures are written into the page as text, so a reader still gets whatever
// could be found out.
void serveInterfaces(httpapi::ResponseWriter& w, qvd::System* sys) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string out = "<h1>Interfaces</h1>\n";
  if (auto dr = netmon::DefaultRoute(); dr.ok()) {
    out += Sprintf("<h3>Default route is %q(%d)</h3>\n", HTMLEscape(dr->name), dr->index);
  } else {
    out += Sprintf("<h3>Could not get the default route: %s</h3>\n", HTMLEscape(dr.error().Message()));
  }
  auto ifs = netmon::GetInterfaceList();
  Result<bool> cgnat = false;
  std::shared_ptr<netmon::Monitor> mon;
  if (sys) mon = sys->NetMon.GetOK().first;
  // The monitor's answer is preferred, and the fresh list is used only without one. If there is no
  // monitor and the list failed, cgnat takes the list's error, which then appears both here and in
  // the message below.
  if (mon) {
    cgnat = mon->HasCGNATInterface();
  } else if (ifs.ok()) {
    cgnat = netmon::HasCGNATInterface(*ifs);
  } else {
    cgnat = ifs.error();
  }
  if (!cgnat.ok()) {
    out += Sprintf("<p>Could not check for CGNAT interfaces: %s</p>\n", HTMLEscape(cgnat.error().Message()));
  } else if (*cgnat) {
    out += "<p>There is another interface using the CGNAT range.</p>\n";
  }
  // This test comes after the CGNAT text because a monitor can answer that question even when the
  // listing failed.
  if (!ifs.ok()) {
    out += Sprintf("Could not get interfaces: %s", HTMLEscape(ifs.error().Message()));
    w.Write(out);
    return;
  }
  out += "<table style='border-collapse: collapse' border=1 cellspacing=0 cellpadding=2>\n<tr>";
  for (const char* h : {"Index", "Name", "MTU", "Flags", "Addrs", "Extra"}) out += Sprintf("<th>%v</th> ", h);
  out += "</tr>\n";
  for (const netmon::Interface& iface : *ifs) {
    // An entry may carry no system interface; its MTU and flags are then shown as 0.
    const int mtu = iface.Interface ? iface.Interface->mtu : 0;
    const uint32_t flags = iface.Interface ? iface.Interface->flags : 0;
    out += "<tr>";
    // The cells must stay in the order of the headings above, which are matched by position only.
    for (const std::string& cell : {std::to_string(iface.Index()), iface.Name(), std::to_string(mtu),
                                    netmon::FlagsString(flags), prefixesText(iface.Addrs())}) {
      out += Sprintf("<td>%s</td> ", HTMLEscape(cell));
    }
    if (auto extra = netmon::InterfaceDebugExtras(iface.Index()); !extra.ok()) {
      out += Sprintf("<td>%s</td> ", HTMLEscape(extra.error().Message()));
    } else if (!extra->empty()) {
      // Empty extra text adds no cell, so that row ends one column early.
      out += Sprintf("<td>%s</td> ", HTMLEscape(*extra));
    }
    out += "</tr>\n";
  }
  out += "</table>\n";
  w.Write(out);
}

}  // namespace

// Returns true when the path belongs to this group, even if the reply was an error. False means
// that nothing was written and the caller may try other routes.
bool Handler::serveDebug(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  // This set and the chain of branches below must be kept in step. A path listed here without a
  // branch would return true with no reply written.
  static const std::set<std::string, std::less<>> kRoutes = {"/v0/env",        "/v0/dnsfwd",      "/v0/metrics",
                                                             "/v0/magicsock",  "/v0/sockstats",   "/v0/goroutines",
                                                             "/v0/interfaces"};
  if (kRoutes.count(r.path) == 0) return false;
  if (!canDebug()) {
    httpapi::Error(w, "denied; no debug access", 403);
    return true;
  }
  const std::string& p = r.path;
  if (p == "/v0/env") {
    serveEnv(w);
  } else if (p == "/v0/dnsfwd") {
    if (auto h = health::DebugHandler("dnsfwd")) {
      h(w, r);
    } else {
      httpapi::Error(w, "not wired up", 500);
    }
  } else if (p == "/v0/metrics") {
    w.Header().Set("Content-Type", "text/plain");
    std::string out;
    clientmetric::WritePrometheusExpositionFormat(out);
    w.Write(out);
  } else if (p == "/v0/magicsock") {
    std::shared_ptr<magicsock::Conn> ms;
    // The shared pointer keeps the connection object alive while it serves the request.
    if (qvd::System* sys = b_->Sys()) ms = sys->MagicSock.GetOK().first;
    if (ms) {
      ms->ServeHTTPDebug(w, r);
    } else {
      httpapi::Error(w, "not wired up", 500);
    }
  } else if (p == "/v0/sockstats") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Write("<!DOCTYPE html><h1>Socket Stats</h1>\nSocket stats are not available for this client\n");
  } else if (p == "/v0/goroutines") {
    std::string dump = tasks::ScrubbedGoroutineDump(true);
    // The cut is made by bytes and may fall in the middle of a line.
    if (dump.size() > kMaxGoroutineDump) dump.resize(kMaxGoroutineDump);
    w.Write(dump);
  } else if (p == "/v0/interfaces") {
    serveInterfaces(w, b_->Sys());
  }
  return true;
}

}  // namespace halvern::peerapi
