#include "net/netio/flusher.h"

namespace halvern::netio {

Error Flusher::Flush() {
  mu_.lock();
  if (flushing_ || err_) {
    again_ = true;
    Error err = err_;
    mu_.unlock();
    return err;
  }
  flushing_ = true;
  for (;;) {
    again_ = false;
    mu_.unlock();
    std::string out = take_();
    Error err;
    if (!out.empty()) {
      Result<size_t> n = conn_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
      if (!n.ok()) err = n.error();
    }
    mu_.lock();
    if (err) err_ = err;
    if (err_ || (out.empty() && !again_)) break;
  }
  flushing_ = false;
  idle_.SignalAll();
  Error err = err_;
  mu_.unlock();
  return err;
}

Error Flusher::Drain() {
  (void)Flush();
  MutexLock l(mu_);
  while (flushing_) idle_.Wait(mu_);
  return err_;
}

}  // namespace halvern::netio
