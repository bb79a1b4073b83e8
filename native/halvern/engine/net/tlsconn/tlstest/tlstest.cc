/*
 * Makes certificates and runs a TLS server for tests by calling the openssl command line tool.
 * CertDir keeps keys, certificates and scratch files in one directory under names the caller
 * picks, so an issuer must exist before what it signs, and the parts before their bundle. SServer
 * starts s_server with such files and is handed out only once its port accepts connections.
 */
#include "net/tlsconn/tlstest/tlstest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/nstest/nstest.h"

namespace halvern::tlstest {

Result<std::unique_ptr<CertDir>> CertDir::Create() { return std::unique_ptr<CertDir>(new CertDir()); }

Error CertDir::Make(const std::string& name, const CertSpec& spec, const std::string& issuer) {
  std::vector<std::string> ext = {spec.ca ? "basicConstraints=critical,CA:TRUE" : "basicConstraints=CA:FALSE"};
  if (spec.ca) ext.push_back("keyUsage=critical,keyCertSign,cRLSign");
  std::string alt;
  // Entries are joined with commas: a.test and b.test become "DNS:a.test,DNS:b.test".
  for (const std::string& n : spec.dns_names) alt += (alt.empty() ? "" : ",") + std::string("DNS:") + n;
  if (!spec.email.empty()) alt += (alt.empty() ? "" : ",") + std::string("email:") + spec.email;
  if (!alt.empty()) ext.push_back("subjectAltName=" + alt);
  // A configuration of our own, so only the extensions asked for appear.
  const std::string config = dir_ + "/req.cnf";
  std::ofstream(config) << "[req]\ndistinguished_name = dn\n[dn]\n";
  std::vector<std::string> argv = {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                   "-keyout", Key(name), "-subj", spec.subject, "-config", config};
  if (spec.days > 0) {
    argv.insert(argv.end(), {"-x509", "-days", std::to_string(spec.days), "-out", Cert(name)});
    // Without an issuer the -CA options are left out and -x509 makes a self-signed certificate.
    if (!issuer.empty()) argv.insert(argv.end(), {"-CA", Cert(issuer), "-CAkey", Key(issuer)});
    for (const std::string& e : ext) argv.insert(argv.end(), {"-addext", e});
    return nstest::Run(argv);
  }
  // req refuses a validity that has ended; x509 signs the request instead.
  const std::string csr = dir_ + "/" + name + ".csr";
  const std::string ext_path = dir_ + "/" + name + ".ext";
  std::ofstream out(ext_path);
  for (const std::string& e : ext) out << e << "\n";
  // Closing writes out the buffered lines before openssl reads the file.
  out.close();
  argv.insert(argv.end(), {"-new", "-out", csr});
  HV_RETURN_IF_ERROR(nstest::Run(argv));
  std::vector<std::string> sign = {"openssl", "x509", "-req", "-in", csr, "-days", std::to_string(spec.days),
                                   "-extfile", ext_path, "-out", Cert(name)};
  if (issuer.empty()) {
    sign.insert(sign.end(), {"-signkey", Key(name)});
  } else {
    // x509 needs a serial number file for the CA; -CAcreateserial makes one when there is none.
    sign.insert(sign.end(), {"-CA", Cert(issuer), "-CAkey", Key(issuer), "-CAcreateserial"});
  }
  return nstest::Run(sign);
}

// Joins the certificates in the order given, so a chain for a server must list its leaf first.
Error CertDir::Bundle(const std::string& name, const std::vector<std::string>& parts) {
  std::string all;
  for (const std::string& p : parts) all += PEM(p);
  std::ofstream out(Cert(name));
  out << all;
  return out ? Error() : Error::New("cannot write " + Cert(name));
}

std::string CertDir::PEM(const std::string& name) const { return ReadFile(Cert(name)); }

namespace {

// Probes by connecting and closing at once, so the server sees one connection without a handshake.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::unique_ptr<SServer>> SServer::Start(const CertDir& dir, const std::string& cert, const std::string& key,
                                                const std::vector<std::string>& extra_args) {
  // Gives each attempt its own output file, so text from an earlier failure is not taken for this
  // one's.
  static int n = 0;
  // Another process may take the free port first; then s_server fails and
  // the next port is tried.
  std::string out;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = nstest::FreeLoopbackPort();
    out = dir.dir() + "/s_server-" + std::to_string(n++) + ".out";
    // -quiet also keeps it serving when its standard input ends.
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-quiet", "-cert", cert, "-key", key};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    HV_ASSIGN_OR_RETURN(nstest::Process p, nstest::Process::Start(argv, {.stdout_path = out}));
    // 3000 rounds with a 10 ms pause give a silent server about 30 seconds before the next
    // attempt.
    for (int i = 0; i < 3000; ++i) {
      if (Accepts(port)) return std::unique_ptr<SServer>(new SServer(std::move(p), static_cast<uint16_t>(port)));
      // Under -quiet, output before the port accepts is taken as an error message, so waiting
      // longer is pointless.
      if (!ReadFile(out).empty()) break;  // it said why it stopped
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return Error::New("openssl s_server did not start: " + ReadFile(out));
}

// A missing file reads as an empty string, which lets Start poll the output before anything is in
// it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace halvern::tlstest
