#include "qka/sig.h"

#include "base/sprintf.h"

namespace halvern::qka {

std::string SigKindString(SigKind k) {
  switch (k) {
    case SigKind::kInvalid:
      return "invalid";
    case SigKind::kDirect:
      return "direct";
    case SigKind::kRotation:
      return "rotation";
    case SigKind::kCredential:
      return "credential";
  }
  return Sprintf("Sig?<%d>", static_cast<int>(k));
}

std::shared_ptr<NodeKeySignature> NodeKeySignature::Clone(const NodeKeySignature* s) {
  if (s == nullptr) return nullptr;
  auto out = std::make_shared<NodeKeySignature>(*s);
  out->Nested = Clone(s->Nested.get());
  return out;
}

}  // namespace halvern::qka
