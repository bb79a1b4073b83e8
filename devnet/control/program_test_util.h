// File: devnet/control/program_test_util.h
//
// The devnet-control program for tests: started on a state directory, with
// the listeners' addresses it reports, its admin token, curl for the
// admin API and a node's registration. Its log (standard error) goes to <dir>/log.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "control/qv2021/client.h"
#include "corvcfg/register.h"
#include "gtest/gtest.h"
#include "net/httpclient/message.h"
#include "net/netmon/monitor.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "platform/nstest/nstest.h"
#include "types/wire/codec.h"
#if __has_include("build_paths.h")
#include "build_paths.h"
#endif

namespace halvern::devcontrol {

// The package's test programs are built with the program's path.
#ifdef DEVNET_CONTROL_PROGRAM
inline constexpr const char* kControlProgramPath = DEVNET_CONTROL_PROGRAM;
#else
inline constexpr const char* kControlProgramPath = "devnet-control";
#endif

// Waits for a program's listen.json, which appears once its listeners are up
// (readiness, not timing). The bound only guards against a hang: a start
// under ThreadSanitizer on a busy machine has taken over 10 s.
inline bool AwaitListenFile(const std::string& path) {
  for (int i = 0; i < 6000 && !std::filesystem::exists(path); i++) usleep(10000);
  return std::filesystem::exists(path);
}

struct ControlProgram {
  std::string dir;
  nstest::Process proc;
  std::string http, https, admin;

  // `wrapper`: the command the program runs under (setpriv ...), or none.
  static Result<ControlProgram> Start(const std::string& dir, std::vector<std::string> args = {},
                                      const std::vector<std::string>& wrapper = {}) {
    ControlProgram p;
    p.dir = dir;
    std::filesystem::remove(dir + "/listen.json");
    // Its log (standard error) goes to dir/log.
    std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.insert(argv.end(), {kControlProgramPath, "--state-dir", dir, "--hostname", "localhost", "--http-port", "0",
                             "--tls-port", "0", "--admin-port", "0"});
    argv.insert(argv.end(), args.begin(), args.end());
    HV_ASSIGN_OR_RETURN(p.proc, nstest::Process::Start(argv, {.stdout_path = dir + "/log"}));
    const std::string listen = dir + "/listen.json";
    if (!AwaitListenFile(listen)) return Errorf("devnet-control wrote no listen.json in 60 s");
    const std::string text = tlstest::ReadFile(listen);
    std::map<std::string, std::string> m;
    HV_RETURN_IF_ERROR(wire::Unmarshal(text, &m));
    p.http = m["http"];
    p.https = m["https"];
    p.admin = m["admin"];
    return p;
  }
  std::string Token() const {
    std::string t = tlstest::ReadFile(dir + "/admin.token");
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }
  // curl's output: the body, then the status code.
  std::string Admin(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& token) const {
    std::string out;
    std::vector<std::string> argv = {"curl", "-sS", "-X", method, "-w", "%{http_code}"};
    if (!token.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
    if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
    argv.push_back("http://" + admin + path);
    (void)nstest::Run(argv, &out);
    return out;
  }
};

// A registration through url (plain HTTP) with the server's keys from
// /key; the response, its Error set on a failure.
inline corvcfg::RegisterResponse RegisterThrough(const std::string& url, const std::string& noise_key_json,
                                          const key::MachinePrivate& m, const key::NodePrivate& n,
                                          const std::string& auth_key) {
  corvcfg::OverTLSPublicKeyResponse keys;
  EXPECT_FALSE(wire::Unmarshal(noise_key_json, &keys));
  qv2021::ClientOpts o;
  o.ServerURL = url;
  o.PrivKey = m;
  o.ServerPubKey = keys.PublicKey;
  o.Dialer = std::make_shared<qvdial::Dialer>();
  o.Dialer->SetNetMon(netmon::Monitor::NewStatic());
  o.Logf = logger::Discard;
  corvcfg::RegisterResponse out;
  Result<std::shared_ptr<qv2021::Client>> c = qv2021::NewClient(o);
  if (!c.ok()) {
    out.Error = c.error().Message();
    return out;
  }
  corvcfg::RegisterRequest req;
  req.Version = 148;
  req.NodeKey = n.Public();
  if (!auth_key.empty()) req.Auth = corvcfg::RegisterResponseAuth{.AuthKey = auth_key};
  auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);
  Result<httpclient::Response> res = (*c)->DoWithBody(ctx, "POST", "/machine/register", req, n.Public());
  if (!res.ok()) {
    out.Error = res.error().Message();
  } else if (Error err = wire::Unmarshal(*httpclient::ReadAll(*res->body, 1 << 20), &out)) {
    out.Error = err.Message();
  }
  cancel();
  (*c)->Close();
  return out;
}

}  // namespace halvern::devcontrol
