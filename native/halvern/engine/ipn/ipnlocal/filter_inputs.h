// File: ipn/ipnlocal/filter_inputs.h
//
// What the engine's packet filter is built from (filterInputs), and
// filterInputsRecord, which keeps the inputs it was last built from. The
// backend collects the inputs on every map, preference, link or profile
// change and builds a new filter only when they differ from the record's.
//
// Thread safety. Any method may be called from any task. mu_ guards the
// record and is below every other lock: the backend calls in with its mu_
// held, so that the record and the filter built from it change in one
// order, and the record calls nothing while holding mu_.
//
// Lifetime. A member of the backend. It keeps its own copy of the inputs,
// whose lists are shared and never changed.
#pragma once

#include <memory>
#include <vector>

#include "base/mutex.h"
#include "corvcfg/ssh.h"
#include "net/netip/netip.h"
#include "platform/prefixtable/ip_range.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace halvern::ipnlocal {

// What the packet filter is built from. Lists are shared between copies.
struct filterInputs {
  bool HaveNetmap = false;
  std::shared_ptr<const std::vector<netip::Prefix>> Addrs;
  std::shared_ptr<const std::vector<filtertype::Match>> FilterMatch;
  std::shared_ptr<const std::vector<prefixtable::IPRange>> LocalNets;
  std::shared_ptr<const std::vector<prefixtable::IPRange>> LogNets;
  bool ShieldsUp = false;
  std::shared_ptr<const corvcfg::SSHPolicy> SSHPolicy;

  // Two absent records are equal, an absent and a present one are not;
  // present ones compare every field by value.
  static bool Equal(const filterInputs* a, const filterInputs* b);
  // A shallow copy; absent stays absent.
  static std::shared_ptr<const filterInputs> Clone(const filterInputs* f);
};

// The inputs of the last filter built.
class filterInputsRecord {
 public:
  // Records in unless it equals the last inputs; whether it did (and the
  // filter is to be rebuilt).
  bool Replace(const filterInputs& in) HV_EXCLUDES(mu_);
  // Null before the first filter.
  std::shared_ptr<const filterInputs> Last() const HV_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::shared_ptr<const filterInputs> last_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::ipnlocal
