// File: net/tlsconn/config.h
//
// What a TLS connection is set up with, and what its verification hooks see.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "net/tlsconn/certificate.h"

namespace halvern::tlsconn {

inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// The state of a connection as the verification hooks and callers see it.
struct ConnectionState {
  uint16_t version = 0;
  bool handshake_complete = false;
  std::string server_name;  // the name the client asked for
  std::string negotiated_protocol;  // ALPN; empty when none
  // The peer's certificates in the order it sent them, leaf first.
  std::vector<Certificate> peer_certificates;
};

// Run during the handshake (no lock of the connection held) once the peer's
// certificates have arrived and passed the chain verification, unless that
// is skipped: first the peer-certificate hook, then the connection hook. An
// error ends the handshake with that error.
using VerifyPeerCertificateFunc = std::function<Error(std::span<const Certificate> presented)>;
using VerifyConnectionFunc = std::function<Error(const ConnectionState& cs)>;
// What a server knows of a client's hello when it picks its answer.
struct ClientHelloInfo {
  std::string server_name;                   // SNI; empty when none
  std::vector<std::string> supported_protos;  // ALPN, as offered
};

// A server's answer to one hello: the certificate to present (none: the
// configured one) and, when set, the ALPN list to choose from in place of
// next_protos.
struct HelloAnswer {
  std::shared_ptr<const KeyPair> certificate;
  std::optional<std::vector<std::string>> next_protos;
};

// Runs once per handshake on the task that runs it, with no lock of the
// connection held; it may block. An error ends the handshake with it.
using ClientHelloFunc = std::function<Result<HelloAnswer>(const ClientHelloInfo& hello)>;

// Receives one line per secret in the NSS key log format, without newline.
using KeyLogWriter = std::function<void(std::string_view line)>;

struct Config {
  // Roots for the client's chain verification; none: the system's.
  std::shared_ptr<const CertPool> root_cas;
  // Sent as SNI (unless an IP address) and verified in the certificate.
  std::string server_name;
  // Skips chain and name verification; the hooks still run.
  bool insecure_skip_verify = false;
  VerifyPeerCertificateFunc verify_peer_certificate;
  VerifyConnectionFunc verify_connection;
  uint16_t min_version = kVersionTLS12;
  // ALPN protocols in order of preference.
  std::vector<std::string> next_protos;
  KeyLogWriter key_log_writer;
  // The server's certificate chain and key.
  std::shared_ptr<const KeyPair> certificate;
  // Server: asked per hello; the certificate above may then stay empty.
  ClientHelloFunc client_hello;
};

}  // namespace halvern::tlsconn
