// File: wgengine/magicsock/disco_keys.h
//
// A peer's disco keys: the one the coordination server gives and the one the
// peer advertises in band, and which of them is in use. Records are never
// changed once published; each change installs a new one against the one it
// was built from, so readers see either the old or the new record whole.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "types/key/disco.h"
#include "types/logger/logger.h"

namespace halvern::magicsock {

struct EndpointDisco {
  key::DiscoPublic control_key, qvmp_key;
  std::string control_short, qvmp_short;
  bool qvmp_active = false;

  const key::DiscoPublic& Key() const { return qvmp_active ? qvmp_key : control_key; }
  const std::string& Short() const { return qvmp_active ? qvmp_short : control_short; }
};
using EndpointDiscoPtr = std::shared_ptr<const EndpointDisco>;

class DiscoKeys {
 public:
  // `logf` gets the key-change line; `node` names the peer in it.
  DiscoKeys(logger::Logf logf, std::string node) : logf_(std::move(logf)), node_(std::move(node)) {}

  EndpointDiscoPtr Load() const HV_EXCLUDES(mu_);
  // The server's key; whether the record changed.
  bool UpdateControl(const key::DiscoPublic& k) HV_EXCLUDES(mu_);
  // The key advertised in band (zero withdraws it); whether the record changed.
  bool UpdateQVMP(const key::DiscoPublic& k) HV_EXCLUDES(mu_);
  // A disco message signed with k arrived: the record now in force and
  // whether k is the peer's. The inactive key signing switches to it
  // (*switched set).
  std::pair<EndpointDiscoPtr, bool> CheckAndUpdate(const key::DiscoPublic& k, bool* switched) HV_EXCLUDES(mu_);

 private:
  // Installs `next` when the record is still `prev`; false on a conflict.
  bool Swap(const EndpointDiscoPtr& prev, EndpointDiscoPtr next, const char* reason) HV_EXCLUDES(mu_);
  void LogChange(const EndpointDiscoPtr& prev, const EndpointDiscoPtr& next, const char* reason) const;

  const logger::Logf logf_;
  const std::string node_;
  mutable Mutex mu_;
  EndpointDiscoPtr disco_ HV_GUARDED_BY(mu_);  // null: no key known
};

}  // namespace halvern::magicsock
