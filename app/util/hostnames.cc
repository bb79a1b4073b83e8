/*
 * Turns free text into a host-name label and picks this device's default name. The engine's name
 * sits in one process-wide string, which the cache function fills and the default-name function
 * reads; both leave that text raw, and sanitizing happens at each read.
 */
#include "app/util/hostnames.h"

#include <QSysInfo>
#include <cctype>

namespace velmora::util {
namespace {

constexpr size_t kMaxLabel = 63;

std::string& EngineDeviceName() {
  static std::string name;
  return name;
}

}  // namespace

std::optional<std::string> sanitizeHostname(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string out;
  for (unsigned char c : text) {
    const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    const bool ok = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
    // Runs of anything else (a multi-byte character included) become one hyphen.
    if (ok) {
      out += lower;
    } else if (out.empty() || out.back() != '-') {
      // One hyphen stands for a whole run, so "--a__b--" is "-a-b-" after the loop and "a-b" once
      // both ends are trimmed.
      out += '-';
    }
  }
  if (!out.empty() && out.front() == '-') out.erase(0, 1);
  // Text such as "..." was a lone hyphen that the line above removed, hence the second check for
  // empty.
  if (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) return std::nullopt;
  if (out.size() > kMaxLabel) out.resize(kMaxLabel);
  return out;
}

void cacheEngineDeviceName(const std::string& name) {
  if (!name.empty()) EngineDeviceName() = name;
}

std::string defaultDeviceName() {
  std::string raw = EngineDeviceName();
  if (raw.empty()) raw = QSysInfo::machineHostName().toStdString();
  // A cached name that sanitizes to nothing leads straight to "velmora"; the machine's name is not
  // tried then.
  return sanitizeHostname(raw).value_or("velmora");
}

}  // namespace velmora::util
