#include "net/tlsconn/tlstest/tlstest.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/nstest/nstest.h"

namespace halvern::tlstest {

Result<std::unique_ptr<CertDir>> CertDir::Create() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tlstest-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return Error::New("mkdtemp failed");
  return std::unique_ptr<CertDir>(new CertDir(tmpl));
}

CertDir::~CertDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Error CertDir::Make(const std::string& name, const CertSpec& spec, const std::string& issuer) {
  std::string ext = spec.ca ? "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                            : "basicConstraints=CA:FALSE\n";
  std::string alt;
  for (const std::string& n : spec.dns_names) alt += (alt.empty() ? "" : ",") + std::string("DNS:") + n;
  if (!spec.email.empty()) alt += (alt.empty() ? "" : ",") + std::string("email:") + spec.email;
  if (!alt.empty()) ext += "subjectAltName=" + alt + "\n";
  const std::string ext_path = dir_ + "/" + name + ".ext";
  std::ofstream(ext_path) << ext;
  const std::string days = std::to_string(spec.days);
  const std::string csr = dir_ + "/" + name + ".csr";
  HV_RETURN_IF_ERROR(nstest::Run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                  "-nodes", "-keyout", Key(name), "-out", csr, "-subj", spec.subject}));
  if (issuer.empty()) {
    return nstest::Run({"openssl", "x509", "-req", "-in", csr, "-signkey", Key(name), "-days", days, "-extfile",
                        ext_path, "-out", Cert(name)});
  }
  return nstest::Run({"openssl", "x509", "-req", "-in", csr, "-CA", Cert(issuer), "-CAkey", Key(issuer),
                      "-CAcreateserial", "-days", days, "-extfile", ext_path, "-out", Cert(name)});
}

Error CertDir::Bundle(const std::string& name, const std::vector<std::string>& parts) {
  std::string all;
  for (const std::string& p : parts) all += PEM(p);
  std::ofstream out(Cert(name));
  out << all;
  return out ? Error() : Error::New("cannot write " + Cert(name));
}

std::string CertDir::PEM(const std::string& name) const { return ReadFile(Cert(name)); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace halvern::tlstest
