// File: devnet/devca/devca.h
//
// The local mesh's certificate authority: one CA per state directory
// (ca.pem, ca.key, kept across restarts) and the server certificates it
// issues for the devnet servers' TLS listeners. Keys are P-256.
//
// A file is made only when it does not exist: one that exists but cannot be
// read is an error, never replaced.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/netip/netip.h"

namespace halvern::devca {

// A certificate for a server key, signed by the CA.
struct CertSpec {
  std::string common_name;
  long serial = 1;
  long days = 365;
  // "DNS:a,IP:1.2.3.4"; empty: none.
  std::string alt_names;
};

struct CA {
  std::string cert_pem;
  std::string key_pem;
};

// The CA in dir, made when either of its files is absent.
Result<CA> LoadOrCreateCA(const std::string& dir);

// A fresh P-256 private key, PEM.
Result<std::string> NewKeyPEM();

// A server certificate (CA:FALSE, serverAuth) for the key in key_pem,
// signed by ca; PEM.
Result<std::string> Issue(const CA& ca, const std::string& key_pem, const CertSpec& spec);

// The subject alternative names of a server reached as host (a DNS name or
// an address; empty: none) and at addrs.
std::string AltNames(const std::string& host, const std::vector<netip::Addr>& addrs);

// "sha256-raw:" + hex SHA-256 of the DER of the first certificate in pem.
Result<std::string> CertName(const std::string& pem);

struct ServerCert {
  std::string ca_pem;
  std::string chain_pem;  // the leaf, then each of `extra`
  std::string key_pem;    // the leaf's key
  std::string cert_name;  // CertName of the leaf
};

struct ServerCertRequest {
  std::string host_name;  // the leaf's common name ("localhost" when empty)
  std::vector<netip::Addr> addrs;
  // Further certificates for the leaf's key, sent after it.
  std::vector<CertSpec> extra;
};

// The server certificate kept in dir as <stem>.pem, <stem>.key and
// <stem>.names, issued by the CA in dir. It is reused while it names the
// same host, addresses and extra certificates (a pinned hash stays valid),
// and issued again when any of them or the CA changes.
Result<ServerCert> LoadOrCreateServerCert(const std::string& dir, const ServerCertRequest& req,
                                          const std::string& stem = "server");

// The file's contents, or nullopt when it does not exist; any other failure
// is an error.
Result<std::optional<std::string>> ReadIfExists(const std::string& path);

}  // namespace halvern::devca
