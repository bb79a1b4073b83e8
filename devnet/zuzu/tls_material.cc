/*
 * Produces the relay's certificate chain and node key from a state directory, creating what is
 * absent. The server key is written into the meta certificate's common name, so another key asks
 * for a different certificate.
 */
#include "devnet/zuzu/tls_material.h"

#include <optional>

#include "atomicfile/atomicfile.h"
#include "devnet/devca/devca.h"

namespace halvern::devzuzu {

Result<TLSMaterial> LoadOrCreateTLS(const std::string& dir, const std::string& host_name,
                                    const std::vector<netip::Addr>& addrs, const key::NodePublic& server_key) {
  const devca::CertSpec meta{.common_name = std::string(kMetaCertPrefix) + server_key.UntypedHexString(),
                             .serial = kMetaCertSerial};
  HV_ASSIGN_OR_RETURN(devca::ServerCert c,
                      devca::LoadOrCreateServerCert(dir, {.host_name = host_name, .addrs = addrs, .extra = {meta}}));
  return TLSMaterial{.ca_pem = std::move(c.ca_pem),
                     .chain_pem = std::move(c.chain_pem),
                     .key_pem = std::move(c.key_pem),
                     .cert_name = std::move(c.cert_name)};
}

Result<key::NodePrivate> LoadOrCreateNodeKey(const std::string& dir) {
  const std::string path = dir + "/node.key";
  key::NodePrivate k;
  HV_ASSIGN_OR_RETURN(std::optional<std::string> text, devca::ReadIfExists(path));
  if (text) {
    std::string_view t = *text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    // Text that does not parse is an error and the file stays as it is; making a new key here
    // would silently change the server's identity.
    if (Error err = k.UnmarshalText(t)) return Errorf("reading %s: %w", path, err);
    return k;
  }
  k = key::NewNode();
  // The newline added here is stripped again when the file is read.
  HV_RETURN_IF_ERROR(atomicfile::WriteFile(path, k.MarshalText() + "\n", 0600));
  return k;
}

}  // namespace halvern::devzuzu
