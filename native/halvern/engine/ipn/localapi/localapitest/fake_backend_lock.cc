// The network-lock operations of the fake backend.
#include <algorithm>

#include "base/sprintf.h"
#include "ipn/localapi/localapitest/fake_backend.h"

namespace halvern::localapitest {

FakeBackend::LockCalls FakeBackend::Lock() const {
  std::lock_guard lk(mu_);
  return lock_calls_;
}

void FakeBackend::SetLockStatus(ipnstate::CorvnetLockStatus st) {
  std::lock_guard lk(mu_);
  lock_status_ = std::move(st);
}

ipnstate::CorvnetLockStatus FakeBackend::CorvnetLockStatus() {
  (void)Record("CorvnetLockStatus");
  std::lock_guard lk(mu_);
  return lock_status_;
}

Error FakeBackend::CorvnetLockInit(const std::vector<qka::Key>& keys,
                                   const std::vector<std::vector<uint8_t>>& disablement_values,
                                   std::span<const uint8_t> support_disablement) {
  {
    std::lock_guard lk(mu_);
    lock_calls_.init_keys = keys;
    lock_calls_.init_disablement = disablement_values;
    lock_calls_.init_support.assign(support_disablement.begin(), support_disablement.end());
  }
  return Record("CorvnetLockInit");
}

Error FakeBackend::CorvnetLockSign(const key::NodePublic& node_key, std::span<const uint8_t> rotation_public) {
  {
    std::lock_guard lk(mu_);
    lock_calls_.sign_key = node_key;
    lock_calls_.sign_rotation.assign(rotation_public.begin(), rotation_public.end());
  }
  return Record("CorvnetLockSign");
}

Error FakeBackend::CorvnetLockModify(const std::vector<qka::Key>& add, const std::vector<qka::Key>& remove) {
  {
    std::lock_guard lk(mu_);
    lock_calls_.modify_add = add;
    lock_calls_.modify_remove = remove;
  }
  return Record("CorvnetLockModify");
}

Error FakeBackend::CorvnetLockDisable(std::span<const uint8_t> secret) {
  {
    std::lock_guard lk(mu_);
    lock_calls_.disable_secret.assign(secret.begin(), secret.end());
  }
  return Record("CorvnetLockDisable");
}

Error FakeBackend::CorvnetLockForceLocalDisable() { return Record("CorvnetLockForceLocalDisable"); }

FakeBackend::LockLog FakeBackend::CorvnetLockLog(int max_entries) {
  {
    std::lock_guard lk(mu_);
    lock_calls_.log_limit = max_entries;
  }
  const size_t n = std::min(lock_log.size(), static_cast<size_t>(std::max(max_entries, 0)));
  return {{lock_log.begin(), lock_log.begin() + static_cast<ptrdiff_t>(n)}, Record("CorvnetLockLog")};
}

Result<std::vector<std::vector<uint8_t>>> FakeBackend::CorvnetLockAffectedSigs(std::span<const uint8_t> key_id) {
  {
    std::lock_guard lk(mu_);
    lock_calls_.affected_key_id.assign(key_id.begin(), key_id.end());
  }
  if (Error err = Record("CorvnetLockAffectedSigs")) return err;
  return lock_affected_sigs;
}

Result<qka::AUM> FakeBackend::CorvnetLockGenerateRecoveryAUM(const std::vector<qkatype::KeyID>& remove_keys,
                                                             const qka::AUMHash& fork_from) {
  {
    std::lock_guard lk(mu_);
    lock_calls_.recovery_keys = remove_keys;
    lock_calls_.recovery_fork = fork_from;
  }
  if (Error err = Record("CorvnetLockGenerateRecoveryAUM")) return err;
  return lock_recovery_aum;
}

Result<qka::AUM> FakeBackend::CorvnetLockCosignRecoveryAUM(const qka::AUM& aum) {
  {
    std::lock_guard lk(mu_);
    lock_calls_.cosigned = aum;
  }
  if (Error err = Record("CorvnetLockCosignRecoveryAUM")) return err;
  qka::AUM out = aum;
  out.Signatures.push_back(lock_cosign_sig);
  return out;
}

Error FakeBackend::CorvnetLockSubmitRecoveryAUM(const qka::AUM& aum) {
  {
    std::lock_guard lk(mu_);
    lock_calls_.submitted = aum;
  }
  return Record("CorvnetLockSubmitRecoveryAUM");
}

Result<std::string> FakeBackend::CorvnetLockWrapPreauthKey(const std::string& preauth_key,
                                                           const key::NLPrivate& qka_key) {
  {
    std::lock_guard lk(mu_);
    lock_calls_.wrap_preauth = preauth_key;
    lock_calls_.wrap_key = qka_key.Public();
  }
  if (Error err = Record("CorvnetLockWrapPreauthKey")) return err;
  return preauth_key + "--QLfake-" + qka_key.Public().CLIString();
}

qka::DeeplinkValidationResult FakeBackend::CorvnetLockVerifySigningDeeplink(const std::string& url) {
  {
    std::lock_guard lk(mu_);
    lock_calls_.deeplink_url = url;
  }
  (void)Record("CorvnetLockVerifySigningDeeplink");
  return lock_deeplink;
}

}  // namespace halvern::localapitest
