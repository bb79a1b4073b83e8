// Decodes arbitrary bytes as a node-key signature; what decodes re-encodes
// stably, and printing, key lookup and verification (which runs the
// signature checks on attacker-chosen points and scalars) are safe on it.
#include <cstddef>
#include <cstdint>

#include "qka/qka_test_util.h"
#include "qka/sig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  const auto s = qka::testutil::CheckStableEncoding<qka::NodeKeySignature>({data, size});
  if (!s) return 0;
  (void)s->String();
  (void)s->rotationDetails();
  key::NodePublic node;
  (void)node.UnmarshalBinary(s->Pubkey);
  qka::Key trusted;
  trusted.Kind = qka::KeyKind::k25519;
  trusted.Votes = 1;
  if (auto id = s->authorizingKeyID(); id.ok()) trusted.Public = *id;
  (void)s->verifySignature(node, trusted);
  return 0;
}
