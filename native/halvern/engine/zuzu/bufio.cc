#include "zuzu/bufio.h"

#include <algorithm>
#include <cstring>

namespace halvern::zuzu {

const Error& ErrBufferFull() {
  static const Error& e = *new Error(Error::New("bufio: buffer full"));
  return e;
}

BufReader::BufReader(std::shared_ptr<netio::Conn> c, size_t size, std::span<const uint8_t> initial)
    : conn_(std::move(c)), buf_(std::max(size, initial.size())) {
  std::copy(initial.begin(), initial.end(), buf_.begin());
  end_ = initial.size();
}

Error BufReader::Fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  Result<size_t> n = conn_->Read(std::span<uint8_t>(buf_).subspan(end_));
  if (!n.ok()) return n.error();
  end_ += *n;
  return Error();
}

Result<std::span<const uint8_t>> BufReader::Peek(size_t n) {
  if (n > buf_.size()) return ErrBufferFull();
  while (Buffered() < n) {
    Error err = Fill();
    if (err) return Buffered() > 0 && Is(err, netio::ErrEOF()) ? netio::ErrUnexpectedEOF() : err;
  }
  return std::span<const uint8_t>(buf_.data() + start_, n);
}

size_t BufReader::Discard(size_t n, Error* err) {
  size_t done = 0;
  while (done < n) {
    if (Buffered() == 0) {
      if (Error e = Fill()) {
        *err = e;
        return done;
      }
    }
    const size_t k = std::min(n - done, Buffered());
    start_ += k;
    done += k;
  }
  *err = Error();
  return done;
}

Error BufReader::ReadFull(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (Buffered() == 0) {
      // Large reads go straight to the caller's memory.
      if (out.size() - done >= buf_.size()) {
        Result<size_t> n = conn_->Read(out.subspan(done));
        if (!n.ok()) return done > 0 && Is(n.error(), netio::ErrEOF()) ? netio::ErrUnexpectedEOF() : n.error();
        done += *n;
        continue;
      }
      if (Error e = Fill()) return done > 0 && Is(e, netio::ErrEOF()) ? netio::ErrUnexpectedEOF() : e;
    }
    const size_t k = std::min(out.size() - done, Buffered());
    std::memcpy(out.data() + done, buf_.data() + start_, k);
    start_ += k;
    done += k;
  }
  return Error();
}

BufWriter::BufWriter(std::shared_ptr<netio::Conn> c, size_t size) : conn_(std::move(c)), buf_(size) {}

Error BufWriter::Write(std::span<const uint8_t> data) {
  if (data.empty()) return Error();
  while (data.size() > Available()) {
    if (used_ == 0) {
      // Nothing buffered: a large write skips the copy.
      Result<size_t> n = conn_->Write(data);
      return n.ok() ? Error() : n.error();
    }
    const size_t k = Available();
    std::memcpy(buf_.data() + used_, data.data(), k);
    used_ += k;
    data = data.subspan(k);
    HV_RETURN_IF_ERROR(Flush());
  }
  std::memcpy(buf_.data() + used_, data.data(), data.size());
  used_ += data.size();
  return Error();
}

Error BufWriter::Flush() {
  if (used_ == 0) return Error();
  Result<size_t> n = conn_->Write(std::span<const uint8_t>(buf_.data(), used_));
  if (!n.ok()) return n.error();
  used_ = 0;
  return Error();
}

}  // namespace halvern::zuzu
