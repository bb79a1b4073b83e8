// File: net/acme/pebble_test_util.h
//
// Test support: Debian's pebble on loopback with a test-written
// configuration and listener certificate (a CA of the test's own), every
// challenge answer taken as valid (or checked against a DNS server), no
// authorisation reused and a fifth of good nonces refused.
// Starting it points QV_DEBUG_ACME_CA_ROOTS at the listener CA; the process
// is killed by its id and its directory removed when the server goes away.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "gtest/gtest.h"
#include "net/acme/acme.h"
#include "net/netio/socket.h"
#include "net/netip/netip.h"
#include "platform/nstest/nstest.h"
#include "qvtime/duration.h"

namespace halvern::pebbletest {

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string ToPEM(const std::vector<uint8_t>& der) {
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(b64.data()), der.data(), static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

class PebbleServer {
 public:
  struct Options {
    // Empty: every challenge answer is taken as valid. Else answers are
    // checked, resolving names through this DNS server (host:port).
    std::string dns_server;
    int tls_port = 0;  // where TLS-ALPN-01 answers are looked for; 0: any free port
  };
  // Empty when pebble runs; else why it does not (the tests then skip).
  std::string Start() { return Start(Options()); }
  std::string Start(const Options& o) {
    std::string skip;
    if (access("/usr/bin/pebble", X_OK) != 0) {
      skip = "pebble is not installed (scripts/setup installs it)";
      return skip;
    }
    std::string tmpl = ::testing::TempDir() + "pebbleXXXXXX";
    dir_ = std::string(mkdtemp(tmpl.data())) + "/";
    // A listener CA and a certificate for localhost and 127.0.0.1.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         dir_ + "ca.key", "-out", dir_ + "ca.pem", "-days", "2", "-subj", "/CN=acme test listener CA"},
        {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         dir_ + "listener.key", "-out", dir_ + "listener.csr", "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", dir_ + "listener.csr", "-CA", dir_ + "ca.pem", "-CAkey", dir_ + "ca.key",
         "-CAcreateserial", "-out", dir_ + "listener.pem", "-days", "2", "-extfile", dir_ + "ext.cnf"},
    };
    std::ofstream(dir_ + "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    for (const auto& argv : steps) {
      if (Error err = nstest::Run(argv)) {
        skip = "making the listener certificate: " + err.Message();
        return skip;
      }
    }
    acme_port_ = nstest::FreeLoopbackPort();
    mgmt_port_ = nstest::FreeLoopbackPort();
    std::ofstream(dir_ + "pebble.json") << Sprintf(
        R"({"pebble":{"listenAddress":"127.0.0.1:%d","managementListenAddress":"127.0.0.1:%d",)"
        R"("certificate":"%s","privateKey":"%s","httpPort":%d,"tlsPort":%d,"ocspResponderURL":"",)"
        R"("externalAccountBindingRequired":false}})",
        acme_port_, mgmt_port_, dir_ + "listener.pem", dir_ + "listener.key", nstest::FreeLoopbackPort(),
        o.tls_port ? o.tls_port : nstest::FreeLoopbackPort());
    nstest::RunOptions opts;
    opts.stdout_path = dir_ + "pebble.log";
    // No reuse of valid authorisations (pebble's default reuses half of
    // them at random): every order is proven afresh.
    opts.env = {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=20", "PEBBLE_AUTHZREUSE=0"};
    std::vector<std::string> argv = {"/usr/bin/pebble", "-config", dir_ + "pebble.json"};
    if (o.dns_server.empty()) {
      opts.env.push_back("PEBBLE_VA_ALWAYS_VALID=1");
    } else {
      argv.insert(argv.end(), {"-dnsserver", o.dns_server});
    }
    Result<nstest::Process> p = nstest::Process::Start(argv, opts);
    if (!p.ok()) {
      skip = "starting pebble: " + p.error().Message();
      return skip;
    }
    pebble_ = std::make_unique<nstest::Process>(std::move(*p));
    envknob::Setenv("QV_DEBUG_ACME_CA_ROOTS", dir_ + "ca.pem");
    // Up when the directory answers; bounded by a count of looks.
    for (int i = 0; i < 150; ++i) {
      acme::Client c({.key = acme::Signer(EVP_EC_gen("P-256"), EVP_PKEY_free), .directory_url = DirURL()});
      if (c.Discover(Background()).ok()) return skip;
      qvtime::Sleep(Background(), 100 * kMillisecond);
    }
    skip = "pebble did not come up: " + ReadFileText(dir_ + "pebble.log");
    return skip;
  }
  ~PebbleServer() {
    pebble_.reset();
    if (dir_.empty()) return;
    envknob::Setenv("QV_DEBUG_ACME_CA_ROOTS", "");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string DirURL() const { return Sprintf("https://localhost:%d/dir", acme_port_); }
  // pebble's issuing root, from its management port.
  std::string RootsURL() const { return Sprintf("https://localhost:%d/roots/0", mgmt_port_); }
  // The listener CA, which QV_DEBUG_ACME_CA_ROOTS names.
  std::string ListenerCA() const { return dir_ + "ca.pem"; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  int acme_port_ = 0;
  int mgmt_port_ = 0;
  std::unique_ptr<nstest::Process> pebble_;
};

}  // namespace halvern::pebbletest
