// The notification stream: one JSON notification after another.
#include <array>
#include <utility>

#include "client/local/local.h"
#include "client/local/local_internal.h"
#include "ipn/notify_fields.h"
#include "types/wire/json.h"
#include "types/wire/record.h"
#include "util/syspolicy/setting/snapshot.h"

namespace halvern::local {
namespace internal {
namespace {

// The raw "Policy" member of a notification object, or "" when absent.
Result<std::string> PolicyMember(std::string_view js) {
  // Stays "" unless the object itself has the member.
  std::string raw;
  wire::Reader r(js);
  r.ReadObject([&](std::string_view key) {
    if (key == "Policy") {
      raw = std::string(r.ReadRaw());
    } else {
      r.Skip();
    }
  });
  HV_RETURN_IF_ERROR(r.Finish());
  return raw;
}

}  // namespace

// Works on a temporary and moves it to n last, so a failed decode leaves n as it was. Policy takes
// a second pass over the text because it has its own decoder.
Error DecodeNotify(std::string_view js, ipn::Notify* n) {
  ipn::Notify tmp;
  wire::Reader r(js);
  wire::DecodeRecord<ipn::kNotifyReadFields>(r, &tmp, "Notify");
  HV_RETURN_IF_ERROR(r.Finish());
  // May also match inside a nested object; PolicyMember then returns "" and Policy stays unset.
  if (js.find("\"Policy\"") != std::string_view::npos) {
    HV_ASSIGN_OR_RETURN(std::string raw, PolicyMember(js));
    if (!raw.empty() && raw != "null") {
      HV_ASSIGN_OR_RETURN(tmp.Policy, setting::UnmarshalSnapshotJSON(raw));
    }
  }
  *n = std::move(tmp);
  return Error();
}

// Finds where one JSON value ends in a growing buffer, resuming where the
// last look stopped, so a large value read in many pieces is scanned once.
size_t ValueScanner::Scan(std::string_view buf, bool at_eof) {
  // pos_ and the flags last between calls, so buf may only grow until a value is returned; the
  // caller then cuts it and takes a fresh scanner.
  for (; pos_ < buf.size(); ++pos_) {
    const char c = buf[pos_];
    if (!started_) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      started_ = true;
      start_ = pos_;
      if (c == '{' || c == '[') {
        depth_ = 1;
      } else if (c == '"') {
        in_string_ = true;
      } else {
        // Even a stray '}' starts a scalar, so each value has at least one byte and bad input
        // still moves forward.
        scalar_ = true;
      }
      continue;
    }
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (depth_ == 0) return ++pos_;
      }
      continue;
    }
    if (scalar_) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == '{' || c == '}' || c == '[' ||
          c == ']' || c == '"' || c == ':') {
        // The delimiter stays in the buffer: for "null {}" the end is 4.
        return pos_;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && --depth_ == 0) {
      // Both bracket kinds share one counter, so {] ends here too and is left to the decoder.
      return ++pos_;
    }
  }
  // At the end of the stream a started value goes out as it is: a scalar may have no delimiter
  // after it.
  return at_eof && started_ ? pos_ : std::string_view::npos;
}

}  // namespace internal

IPNBusWatcher::IPNBusWatcher(Context ctx, CancelFunc cancel, httpclient::Response res)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)), res_(std::move(res)) {}

IPNBusWatcher::~IPNBusWatcher() { (void)Close(); }

Error IPNBusWatcher::Close() {
  MutexLock lk(mu_);
  if (closed_) return Error();
  closed_ = true;
  // Ends the request: its connection closes, which wakes a Next blocked
  // reading it, and the server's watch ends.
  cancel_();
  // A Next in progress closes the body itself once its read returns, so the body is not closed
  // under it.
  if (reading_ || body_closed_) return Error();
  body_closed_ = true;
  return res_.body->Close();
}

Result<ipn::Notify> IPNBusWatcher::Next() {
  {
    MutexLock lk(mu_);
    if (closed_) return ctx_.IsDone() ? ctx_.Err() : netio::ErrClosed();
    // buf_ and scanner_ are used outside the lock, so only one Next may run at a time.
    reading_ = true;
  }
  Result<ipn::Notify> n = NextValue();
  bool closed = false;
  {
    MutexLock lk(mu_);
    reading_ = false;
    closed = closed_;
    if (closed_ && !body_closed_) {
      body_closed_ = true;
      (void)res_.body->Close();
    }
  }
  if (n.ok()) return n;
  // A failure caused by cancelling or closing is reported as that cause, not as the read error it
  // produced.
  if (ctx_.IsDone()) return ctx_.Err();
  if (closed) return netio::ErrClosed();
  return n;
}

Result<ipn::Notify> IPNBusWatcher::NextValue() {
  for (;;) {
    // One read may bring several notifications; those left in buf_ are given out before reading
    // more.
    const size_t end = scanner_.Scan(buf_, eof_);
    if (end != std::string_view::npos) {
      const size_t start = scanner_.start();
      std::string js = buf_.substr(start, end - start);
      buf_.erase(0, end);
      scanner_ = internal::ValueScanner();
      ipn::Notify n;
      HV_RETURN_IF_ERROR(internal::DecodeNotify(js, &n));
      return n;
    }
    if (eof_) return netio::ErrEOF();
    // Reached only with no complete value in buf_, so this bounds one pending notification.
    if (buf_.size() > internal::kMaxResponseBody) return Error::New("notification too large");
    HV_RETURN_IF_ERROR(ReadMore());
  }
}

Error IPNBusWatcher::ReadMore() {
  std::array<uint8_t, 32768> chunk;
  Result<size_t> n = res_.body->Read(chunk);
  if (!n.ok()) {
    if (!Is(n.error(), netio::ErrEOF())) return n.error();
    // Not yet an error: NextValue scans again with eof_ set before it returns ErrEOF.
    eof_ = true;
    return Error();
  }
  buf_.append(reinterpret_cast<const char*>(chunk.data()), *n);
  return Error();
}

}  // namespace halvern::local
