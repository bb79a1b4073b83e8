/*
 * Runs queued initialisers once and turns whatever they throw into a stored Error, which later Do
 * calls return.
 */
#include "types/lazy/lazy.h"

#include <string>

namespace halvern::lazy {

// e must hold an exception, since rethrowing a null pointer is undefined.
Error ErrorFromException(const std::exception_ptr& e) {
  std::string what;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
    what = "unknown exception";
  }
  return Error::New("lazy: initialisation threw: " + what);
}

void DeferredInit::Funcs(std::vector<std::function<Error()>> fns) {
  MutexLock lk(mu_);
  for (auto& f : fns) funcs_.push_back(std::move(f));
}

Error DeferredInit::Do() {
  if (done_.load(std::memory_order_acquire)) return err_;
  MutexLock lk(mu_);
  // Another caller may have finished the run while this one waited for mu_.
  if (done_.load(std::memory_order_relaxed)) return err_;
  Error err;
  for (auto& f : funcs_) {
    try {
      err = f();
    } catch (...) {
      err = ErrorFromException(std::current_exception());
    }
    if (err) break;
  }
  err_ = err;
  funcs_.clear();
  // Published last, so a reader that sees done_ without the lock also sees err_.
  done_.store(true, std::memory_order_release);
  return err_;
}

}  // namespace halvern::lazy
