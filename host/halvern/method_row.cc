#include "host/halvern/method_row.h"

#include <utility>

namespace velmora::core {

using channel::MethodResult;
using channel::Value;

MethodResult NullReply() {
  MethodResult r;
  r.kind = MethodResult::Kind::kSuccess;
  return r;
}

// Never inlined into TextReply: GCC 12 takes the inlined destruction of the
// moved-from Value for a free of memory never allocated.
[[gnu::noinline]] MethodResult ValueReply(Value value) {
  MethodResult r = NullReply();
  r.value = std::move(value);
  return r;
}

MethodResult TextReply(std::string text) { return ValueReply(Value(std::move(text))); }

}  // namespace velmora::core
