/*
 * Parses the embedded PEM bundle into one certificate pool under a mutex and gives callers shared
 * references to it.
 */
#include "net/bakedroots/bakedroots.h"

#include "base/check.h"
#include "base/mutex.h"
#include "base/sprintf.h"

namespace halvern::bakedroots {

extern const std::string_view kBundle;

namespace {

struct Roots {
  Mutex mu;
  std::shared_ptr<const tlsconn::CertPool> pool HV_GUARDED_BY(mu);
};

Roots& roots() {
  static Roots r;
  return r;
}

}  // namespace

std::shared_ptr<const tlsconn::CertPool> Get() {
  Roots& r = roots();
  MutexLock l(r.mu);
  // Null doubles as "not parsed yet", so after ResetForTest(nullptr) the next call parses the
  // bundle again into a new pool.
  if (!r.pool) {
    auto pool = tlsconn::CertPool::FromPEM(kBundle);
    if (!pool.ok()) Fatal(Sprintf("bogus PEM: %q", kBundle));
    r.pool = *pool;
  }
  return r.pool;
}

void ResetForTest(std::shared_ptr<const tlsconn::CertPool> pool) {
  Roots& r = roots();
  MutexLock l(r.mu);
  r.pool = std::move(pool);
}

}  // namespace halvern::bakedroots
