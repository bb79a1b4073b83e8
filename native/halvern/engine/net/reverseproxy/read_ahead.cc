#include "net/reverseproxy/read_ahead.h"

#include <utility>

namespace halvern::reverseproxy {

ReadAhead::ReadAhead(httpapi::Body& body, size_t size, int depth) {
  {
    MutexLock l(mu_);
    for (int i = 0; i < depth; ++i) free_.emplace_back(size);
  }
  reader_ = Go("reverseproxy-read-ahead", [this, &body] { readLoop(body); });
}

ReadAhead::~ReadAhead() {
  {
    MutexLock l(mu_);
    stop_ = true;
  }
  cv_.SignalAll();
  reader_.Join();
}

void ReadAhead::readLoop(httpapi::Body& body) {
  for (;;) {
    std::vector<uint8_t> buf;
    {
      MutexLock l(mu_);
      while (!stop_ && free_.empty()) cv_.Wait(mu_);
      if (stop_) break;
      buf = std::move(free_.back());
      free_.pop_back();
    }
    Result<size_t> n = body.Read(buf);
    MutexLock l(mu_);
    if (!n.ok()) {
      end_ = n.error();
      break;
    }
    filled_.push_back(Piece{std::move(buf), *n});
    cv_.SignalAll();
  }
  MutexLock l(mu_);
  ended_ = true;
  cv_.SignalAll();
}

Result<std::span<const uint8_t>> ReadAhead::Next() {
  MutexLock l(mu_);
  if (!lent_.empty()) {
    free_.push_back(std::move(lent_));
    lent_.clear();
    cv_.SignalAll();
  }
  while (!ended_ && filled_.empty()) cv_.Wait(mu_);
  if (filled_.empty()) return end_;
  Piece p = std::move(filled_.front());
  filled_.pop_front();
  lent_ = std::move(p.buf);
  return std::span<const uint8_t>(lent_.data(), p.len);
}

}  // namespace halvern::reverseproxy
