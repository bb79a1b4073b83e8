#include "wgengine/wglog/wglog.h"

#include <vector>

#include "envknob/envknob.h"

namespace halvern::wglog {
namespace {

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool Dropped(std::string_view format) {
  if (Contains(format, "Routine:") && !Contains(format, "receive incoming")) return true;
  for (std::string_view noisy :
       {"Failed to send data packet", "Interface up requested", "Interface down requested", "Adding allowedip"}) {
    if (Contains(format, noisy)) return true;
  }
  return false;
}

bool IsPeerText(std::string_view s) { return s.size() >= 6 && s.substr(0, 5) == "peer(" && s.back() == ')'; }

}  // namespace

std::shared_ptr<Logger> NewLogger(logger::Logf logf, LookupFunc lookup) {
  static const auto raw_knob = envknob::RegisterBool("QV_DEBUG_RAW_WGLOG");
  std::shared_ptr<Logger> l(new Logger());
  l->logf_ = std::move(logf);
  l->lookup_ = std::move(lookup);
  l->raw_ = raw_knob();
  Logger* self = l.get();
  l->device_logger_.verbosef = [self](std::string_view format, std::span<const std::string> args) {
    self->Emit("wg: [v2] ", format, args);
  };
  l->device_logger_.errorf = [self](std::string_view format, std::span<const std::string> args) {
    self->Emit("wg: ", format, args);
  };
  return l;
}

void Logger::Invalidate() {
  MutexLock l(mu_);
  cache_.clear();
}

void Logger::Emit(std::string_view prefix, std::string_view format, std::span<const std::string> args) {
  std::vector<std::string> texts(args.begin(), args.end());
  if (!raw_) {
    if (Dropped(format)) return;
    if (lookup_) {
      for (auto& t : texts) {
        if (!IsPeerText(t)) continue;
        {
          MutexLock l(mu_);
          auto it = cache_.find(t);
          if (it != cache_.end()) {
            t = it->second;
            continue;
          }
        }
        auto [replacement, found] = lookup_(t);
        if (!found) continue;
        {
          MutexLock l(mu_);
          cache_[t] = replacement;
        }
        t = std::move(replacement);
      }
    }
  }
  std::vector<fmt_internal::Arg> packed;
  packed.reserve(texts.size());
  for (const auto& t : texts) packed.push_back(fmt_internal::MakeArg(t));
  std::string full = std::string(prefix) + std::string(format);
  logf_.Call(full, logger::Args(packed.data(), packed.size()));
}

}  // namespace halvern::wglog
