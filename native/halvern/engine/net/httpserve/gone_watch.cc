#include "net/httpserve/gone_watch.h"

#include <array>

namespace halvern::httpserve {

void GoneWatch::Start() {
  if (started_) return;
  started_ = true;
  task_ = Go("http-gone", [this] { Run(); });
}

void GoneWatch::Run() {
  std::array<uint8_t, 4096> buf;
  Result<size_t> n = conn_->Read(buf);
  if (n.ok()) {
    got_.assign(reinterpret_cast<const char*>(buf.data()), *n);
    return;
  }
  if (stopping_ && Is(n.error(), netio::ErrTimeout())) return;
  on_gone_();
}

std::string GoneWatch::Stop() {
  if (!started_ || stopping_.exchange(true)) return "";
  (void)conn_->SetReadDeadline(Time::Unix(1, 0));
  task_.Join();
  (void)conn_->SetReadDeadline(Time());
  return std::move(got_);
}

}  // namespace halvern::httpserve
