// File: feature/acme/acme_test_util.h
//
// Test support: temporary directories, a test authority made with openssl,
// and a scoped QV_DEBUG_ACME_CA_ROOTS.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "envknob/envknob.h"
#include "gtest/gtest.h"
#include "platform/nstest/nstest.h"

namespace halvern::acmetest {

inline std::string StoreTestRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline int ModeOf(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// The directories NewTempDir made, removed when the test program exits.
class TempDirs {
 public:
  static TempDirs& Get() {
    static TempDirs dirs;
    return dirs;
  }
  void Add(const std::string& dir) {
    std::lock_guard<std::mutex> l(mu_);
    dirs_.push_back(dir);
  }
  ~TempDirs() {
    for (const std::string& d : dirs_) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::string> dirs_;
};

inline std::string NewTempDir(const std::string& prefix) {
  std::string tmpl = ::testing::TempDir() + prefix + "XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
    return tmpl;
  }
  TempDirs::Get().Add(tmpl);
  return tmpl;
}

// A test authority made with openssl: a root, and leaves for names signed by
// it (or by a second, unknown root). Files stay in `dir`.
class TestCA {
 public:
  TestCA() : dir(NewTempDir("ca")) {
    Make("root");
    Make("other");
  }

  struct Leaf {
    std::string cert_pem;  // the leaf alone; the root is trusted
    std::string key_pem;
  };
  // A leaf for names (the first is the CN) valid for `days` from now.
  Leaf Issue(const std::vector<std::string>& names, int days = 90, const std::string& issuer = "root") {
    const std::string tag = dir + "/leaf" + std::to_string(n_++);
    std::string san = "subjectAltName=";
    for (size_t i = 0; i < names.size(); ++i) san += (i ? ",DNS:" : "DNS:") + names[i];
    std::ofstream(tag + ".ext") << san << "\nauthorityKeyIdentifier=keyid\n";
    Run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         tag + ".key", "-out", tag + ".csr", "-subj", "/CN=" + names.front()});
    Run({"openssl", "x509", "-req", "-in", tag + ".csr", "-CA", dir + "/" + issuer + ".pem", "-CAkey",
         dir + "/" + issuer + ".key", "-CAcreateserial", "-out", tag + ".pem", "-days", std::to_string(days), "-extfile",
         tag + ".ext"});
    return {StoreTestRead(tag + ".pem"), StoreTestRead(tag + ".key")};
  }
  std::string RootPath() const { return dir + "/root.pem"; }

  static void Run(const std::vector<std::string>& argv) {
    std::string out;
    Error err = nstest::Run(argv, &out);
    ASSERT_FALSE(err) << err.Message() << out;
  }

  const std::string dir;

 private:
  void Make(const std::string& name) {
    Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "3650", "-subj", "/CN=test " + name});
  }
  int n_ = 0;
};

// Points QV_DEBUG_ACME_CA_ROOTS at path for the scope.
class ScopedRoots {
 public:
  explicit ScopedRoots(const std::string& path) { envknob::Setenv("QV_DEBUG_ACME_CA_ROOTS", path); }
  ~ScopedRoots() { envknob::Setenv("QV_DEBUG_ACME_CA_ROOTS", ""); }
};

}  // namespace halvern::acmetest
