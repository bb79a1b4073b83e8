// File: devnet/svc/program_test_util.h
//
// devnet-control and devnet-svc started for a test on loopback, and curl
// against the service: the status, the headers and the body of a reply.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devnet/control/program_test_util.h"
#include "gtest/gtest.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "platform/nstest/nstest.h"
#if __has_include("build_paths.h")
#include "build_paths.h"
#endif

namespace halvern::svc {

#ifdef DEVNET_SVC_PROGRAM
// The build can name the binary under test through this macro, for instance from build_paths.h.
inline constexpr const char* kSvcProgramPath = DEVNET_SVC_PROGRAM;
#else
// With no macro the bare name is left to the shell's exec in Start, which searches PATH for it.
inline constexpr const char* kSvcProgramPath = "devnet-svc";
#endif

struct CurlReply {
  int status = 0;
  std::string headers;  // lower-cased names
  std::string body;
  // Exceptions are off, so a body that is not JSON gives a discarded value for which is_object()
  // is false, instead of throwing in the test.
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string ErrorCode() const {
    const nlohmann::json j = Json();
    return j.is_object() && j.contains("error") && j["error"].is_object() && j["error"]["code"].is_string()
               ? j["error"]["code"].get<std::string>()
               : "";
  }
};

// curl with the given arguments before the URL; -sS, the headers and the
// status captured apart from the body.
inline CurlReply Curl(const std::string& dir, std::vector<std::string> args, const std::string& url) {
  static int n = 0;
  // The counter keeps calls of one process apart and the pid keeps processes sharing dir apart, so
  // no call reads another's output files.
  const std::string base = dir + "/curl-" + std::to_string(getpid()) + "-" + std::to_string(n++);
  // Headers and body go to files, which leaves the status code from -w as the only thing curl
  // prints on stdout.
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "-D", base + ".h", "-o", base + ".b",
                                   "-w", "%{http_code}"};
  // The caller's arguments follow the defaults, so a repeated option such as --max-time takes the
  // caller's value.
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  std::string out;
  (void)nstest::Run(argv, &out);
  CurlReply r;
  // Without an HTTP reply curl prints 000, which becomes status 0. Run's own result is dropped, so
  // a test sees a failed connection as that 0.
  r.status = std::atoi(out.c_str());
  r.body = tlstest::ReadFile(base + ".b");
  r.headers = tlstest::ReadFile(base + ".h");
  // This lowers the header values along with the names, so a test has to look for lower-case text
  // in both.
  for (char& c : r.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::filesystem::remove(base + ".b");
  std::filesystem::remove(base + ".h");
  return r;
}

struct SvcProgram {
  std::string dir;
  nstest::Process proc;
  std::string http, https, admin, origin;

  // `wrap` runs the program (prlimit and its options, say).
  static Result<SvcProgram> Start(const std::string& dir, const std::string& control_dir,
                                  std::vector<std::string> args = {}, std::vector<std::string> wrap = {}) {
    SvcProgram p;
    p.dir = dir;
    std::filesystem::create_directories(dir);
    // A listen.json left by an earlier run in the same dir would end the wait below at once and
    // hand out ports nobody listens on.
    std::filesystem::remove(dir + "/listen.json");
    std::vector<std::string> argv = std::move(wrap);
    // The program path becomes $0 and the rest "$@", so no argument needs shell quoting. 2>&1
    // sends stderr to the log too, and exec replaces the shell, so proc is the service itself.
    // Port 0 lets the kernel pick free ports, which are then read from listen.json.
    argv.insert(argv.end(), {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", kSvcProgramPath, "--state-dir", dir,
                             "--control-dir", control_dir, "--http-port", "0", "--tls-port", "0", "--admin-port", "0"});
    argv.insert(argv.end(), args.begin(), args.end());
    HV_ASSIGN_OR_RETURN(p.proc, nstest::Process::Start(argv, {.stdout_path = dir + "/log"}));
    const std::string listen = dir + "/listen.json";
    (void)devcontrol::AwaitListenFile(listen);
    // The wait's result is ignored because this parse decides: a missing or incomplete file is not
    // an object, and the error then carries the program's log.
    const nlohmann::json j = nlohmann::json::parse(tlstest::ReadFile(listen), nullptr, false);
    if (!j.is_object()) return Errorf("devnet-svc did not start: %s", tlstest::ReadFile(dir + "/log"));
    p.http = j["http"];
    p.https = j["https"];
    p.admin = j["admin"];
    p.origin = j["origin"];
    return p;
  }
  // Read from disk on each call, with the trailing newline cut off because the token goes into a
  // header line.
  std::string Token() const {
    std::string t = tlstest::ReadFile(dir + "/admin.token");
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }
  // method and JSON body (none when empty) to the plain listener, with a
  // bearer token when one is given.
  CurlReply Call(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& bearer = "") const {
    std::vector<std::string> args = {"-X", method};
    if (!bearer.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + bearer});
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    return Curl(dir, args, "http://" + http + path);
  }
  CurlReply Admin(const std::string& method, const std::string& path, const std::string& body = "") const {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + Token()};
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    return Curl(dir, args, "http://" + admin + path);
  }
};

}  // namespace halvern::svc
