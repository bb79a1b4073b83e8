// File: devnettest/devnet.h
//
// For tests that run whole nodes in network namespaces: devnet-zuzu and
// devnet-control (and devnet-svc when asked for) in a namespace of their own
// behind a bridge, and node namespaces joined to that bridge by veth pairs.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/nstest/nstest.h"

namespace halvern::devnettest {

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Polls cond until it holds; false once timeout (a hang guard) has passed.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds timeout);

// argv run inside ns with its standard error appended to log.
std::vector<std::string> WithLog(const nstest::Namespace& ns, const std::string& log, std::vector<std::string> argv);

struct ServerOptions {
  std::string dir;        // zuzu/, control/ and roots.pem go here
  std::string ns_name;    // the servers' namespace
  std::string subnet;     // the bridge's /24 without its last byte, e.g. "10.79.0"
  std::string control_program, zuzu_program;
  // devnet-svc beside devnet-control, sharing its registry; none: not run.
  std::string svc_program;
  std::chrono::seconds wait{90};
};

// The bridge br0 at <subnet>.1/24 in a namespace of its own, with
// devnet-zuzu and devnet-control (https, its CA and the relay's in
// roots.pem) listening there. Stops both when destroyed.
class Servers {
 public:
  Servers() = default;
  ~Servers() { Stop(); }
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  // Failures carry the servers' logs.
  Error Start(const ServerOptions& opts);
  void Stop();

  const nstest::Namespace& ns() const { return *ns_; }
  std::string gateway() const { return subnet_ + ".1"; }
  const std::string& control_dir() const { return cdir_; }
  const std::string& https() const { return https_; }
  const std::string& admin() const { return admin_; }
  const std::string& roots() const { return roots_; }
  // devnet-svc's origin (https; its CA is in roots()); empty when not run.
  const std::string& svc_url() const { return svc_url_; }

  // A namespace joined to the bridge by veth `veth` (its bridge end
  // `port`) at ip/24, with its default route through the bridge (the
  // dialer binds to the default route's interface).
  Result<nstest::Namespace> Join(const std::string& ns_name, const std::string& veth, const std::string& port,
                                 const std::string& ip) const;

  // Calls the admin API with its token (from a header file, never on a
  // command line) and returns the response body.
  Result<std::string> Admin(const std::string& method, const std::string& path, const std::string& body) const;
  // A single-use, preauthorized key for alice@devnet.
  Result<std::string> NewAuthKey() const;

 private:
  std::optional<nstest::Namespace> ns_;
  std::string subnet_, cdir_, https_, admin_, roots_, svc_url_;
  nstest::Process zuzu_, control_, svc_;
};

}  // namespace halvern::devnettest
