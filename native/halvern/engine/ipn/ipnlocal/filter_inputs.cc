/*
 * Tells whether the packet filter's inputs differ from those last recorded, and records them if
 * so. Replace compares through filterInputs::Equal, which tries shared pointers before values, and
 * stores a shallow copy that Last hands out.
 */
#include "ipn/ipnlocal/filter_inputs.h"

#include "types/wire/codec.h"

namespace halvern::ipnlocal {

namespace {

// An absent list equals an empty one, as both count as size 0. Order matters: the same elements in
// another order are a difference.
template <typename T>
bool sameList(const std::shared_ptr<const std::vector<T>>& a, const std::shared_ptr<const std::vector<T>>& b) {
  if (a == b) return true;
  const size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
  if (na != nb) return false;
  for (size_t i = 0; i < na; i++) {
    if (!((*a)[i] == (*b)[i])) return false;
  }
  return true;
}

bool sameMatches(const std::shared_ptr<const std::vector<filtertype::Match>>& a,
                 const std::shared_ptr<const std::vector<filtertype::Match>>& b) {
  if (a == b) return true;
  const size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
  if (na != nb) return false;
  for (size_t i = 0; i < na; i++) {
    if (!wire::DeepEqual((*a)[i], (*b)[i])) return false;
  }
  return true;
}

// Unlike the lists, an absent policy differs from any present one, even an empty one.
bool samePolicy(const std::shared_ptr<const corvcfg::SSHPolicy>& a,
                const std::shared_ptr<const corvcfg::SSHPolicy>& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return wire::DeepEqual(*a, *b);
}

}  // namespace

bool filterInputs::Equal(const filterInputs* a, const filterInputs* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->HaveNetmap == b->HaveNetmap && a->ShieldsUp == b->ShieldsUp && sameList(a->Addrs, b->Addrs) &&
         sameMatches(a->FilterMatch, b->FilterMatch) && sameList(a->LocalNets, b->LocalNets) &&
         sameList(a->LogNets, b->LogNets) && samePolicy(a->SSHPolicy, b->SSHPolicy);
}

std::shared_ptr<const filterInputs> filterInputs::Clone(const filterInputs* f) {
  if (f == nullptr) return nullptr;
  return std::make_shared<const filterInputs>(*f);
}


bool filterInputsRecord::Replace(const filterInputs& in) {
  MutexLock l(mu_);
  // Compared and stored under one lock, so two callers with the same new inputs cannot both get
  // true. Before the first call last_ is null, which never equals in.
  if (filterInputs::Equal(last_.get(), &in)) return false;
  last_ = filterInputs::Clone(&in);
  return true;
}

std::shared_ptr<const filterInputs> filterInputsRecord::Last() const {
  MutexLock l(mu_);
  return last_;
}

}  // namespace halvern::ipnlocal
