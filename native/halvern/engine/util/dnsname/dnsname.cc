/*
 * Implements the name rules as byte operations on string views. ToFQDN checks text and gives it
 * the trailing dot that the FQDN methods rely on when they cut, compare and count. The suffix
 * functions take names with or without that dot and match only on label boundaries.
 * SanitizeHostname chains the common-suffix trimming and SanitizeLabel, which drops or replaces
 * bytes where ValidLabelLike returns an error.
 */
#include "util/dnsname/dnsname.h"

#include "base/sprintf.h"
#include "util/vizerror/vizerror.h"

namespace halvern::dnsname {
namespace {

constexpr size_t kMaxLabelLength = 63;
// Leaves 253 bytes for the name without its dot.
constexpr size_t kMaxNameLength = 254;  // with the trailing dot

// Errors of this package are meant for users as they stand.
template <typename... Args>
Error UserErrorf(std::string_view format, const Args&... args) {
  return vizerror::Errorf(format, args...);
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsDNSChar(char c) { return IsAlnum(c) || c == '-'; }

bool IsSeparator(char c) { return c == ' ' || c == '.' || c == '@' || c == '_'; }

std::string_view TrimOneSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string_view TrimOnePrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

}  // namespace

std::string FQDN::WithoutTrailingDot() const {
  if (name_.empty()) return std::string();
  // Cuts the last byte without looking at it, relying on the trailing dot.
  return name_.substr(0, name_.size() - 1);
}

FQDN FQDN::Parent() const {
  const size_t dot = name_.find('.');
  // In "c." and "." the first dot is also the last byte, so the result is the empty FQDN, not the
  // root ".".
  if (dot == std::string::npos || dot + 1 == name_.size()) return FQDN();
  return FQDN(name_.substr(dot + 1));
}

bool FQDN::Contains(const FQDN& other) const {
  if (*this == other) return true;
  // The added dot keeps the match on a label boundary: "b.c." contains "a.b.c." but not "xb.c.".
  // The root is already just a dot, and a second one would match nothing valid.
  const std::string cmp = name_ == "." ? name_ : "." + name_;
  return std::string_view(other.name_).ends_with(cmp);
}

int FQDN::NumLabels() const {
  if (name_ == ".") return 0;
  int n = 0;
  // Each label ends with one dot, so "a.b." counts 2.
  for (char c : name_) n += c == '.';
  return n;
}

Result<FQDN> ToFQDN(std::string_view s) {
  if (s.empty() || s == ".") return FQDN(".");
  // Only one leading dot is forgiven: "..a" still begins with an empty label and is refused below.
  if (s[0] == '.') s.remove_prefix(1);
  std::string_view base = TrimOneSuffix(s, ".");
  if (base.size() + 1 > kMaxNameLength) return UserErrorf("%q is too long to be a DNS name", base);
  for (char c : base) {
    // Compared as unsigned; where char is signed, bytes from 0x80 up would be negative and be
    // refused as control characters.
    const uint8_t b = static_cast<uint8_t>(c);
    if (b <= 0x20 || b == 0x7f) return UserErrorf("%q contains invalid character %q", s, b);
  }
  size_t start = 0;
  for (size_t i = 0; i < base.size(); ++i) {
    if (base[i] != '.') continue;
    const std::string_view label = base.substr(start, i - start);
    if (label.empty() || label.size() > kMaxLabelLength) return UserErrorf("%q is not a valid DNS label", label);
    start = i + 1;
  }
  std::string out(s);
  // The text can't be empty here: "" and "." returned at the top, and at most one byte was removed
  // since.
  if (out.back() != '.') out += '.';
  return FQDN(std::move(out));
}

Error ValidLabelLike(std::string_view label, int max) {
  // Must come first, since front() and back() below need at least one byte.
  if (label.empty()) return UserErrorf("empty DNS label");
  if (label.size() > static_cast<size_t>(max)) {
    return UserErrorf("%q is too long, max length is %d bytes", label, max);
  }
  if (!IsAlnum(label.front())) {
    return UserErrorf("%q is not a valid DNS label: must start with a letter or number", label);
  }
  if (!IsAlnum(label.back())) {
    return UserErrorf("%q is not a valid DNS label: must end with a letter or number", label);
  }
  // Both ends have been checked, so only the bytes between them are left; labels of one or two
  // bytes skip the loop.
  for (size_t i = 1; i + 1 < label.size(); ++i) {
    if (!IsDNSChar(label[i])) {
      return UserErrorf("%q is not a valid DNS label: contains invalid character %q", label,
                        static_cast<uint8_t>(label[i]));
    }
  }
  return Error();
}

Error ValidLabel(std::string_view label) { return ValidLabelLike(label, kMaxLabelLength); }

std::string SanitizeLabel(std::string_view s) {
  // The cut comes before the trimming, so a separator left at the end by the cut is removed as
  // well.
  s = s.substr(0, kMaxLabelLength);
  // Narrows the range to begin and end with a letter or digit, which makes the result a valid
  // label unless it is empty. "-My_host!x." narrows to "My_host!x" and gives "my-hostx".
  size_t first = 0, last = s.size();
  while (first < last && !IsAlnum(s[first])) ++first;
  while (last > first && !IsAlnum(s[last - 1])) --last;
  std::string out;
  for (size_t i = first; i < last; ++i) {
    const char c = s[i];
    if (i != first && i != last - 1 && IsSeparator(c)) {
      out += '-';
    } else if (IsDNSChar(c)) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

bool HasSuffix(std::string_view name, std::string_view suffix) {
  name = TrimOneSuffix(name, ".");
  suffix = TrimOnePrefix(TrimOneSuffix(suffix, "."), ".");
  const std::string_view base = TrimOneSuffix(name, suffix);
  // For "a.b.c" and "b.c" the rest is "a.", whose dot proves the boundary; "ab.c" leaves "a" and
  // fails. An empty suffix removes nothing, so it never matches.
  return base.size() < name.size() && !base.empty() && base.back() == '.';
}

std::string TrimSuffix(std::string_view name, std::string_view suffix) {
  if (HasSuffix(name, suffix)) {
    name = TrimOneSuffix(name, ".");
    while (!suffix.empty() && suffix.front() == '.') suffix.remove_prefix(1);
    while (!suffix.empty() && suffix.back() == '.') suffix.remove_suffix(1);
    name = TrimOneSuffix(name, suffix);
  }
  // Also removes the dot that stood before the suffix: "a.b.c" without "b.c" is "a." at this
  // point.
  return std::string(TrimOneSuffix(name, "."));
}

std::string TrimCommonSuffixes(std::string_view host) {
  // The order matters: "h.lan.local" becomes "h", but "h.local.lan" becomes "h.local", as ".local"
  // is not tried again.
  host = TrimOneSuffix(host, ".local");
  host = TrimOneSuffix(host, ".localdomain");
  host = TrimOneSuffix(host, ".lan");
  return std::string(host);
}

// Trimming has to come first: "My Mac.local" gives "my-mac", while sanitizing first would turn the
// dot into "-" and give "my-mac-local".
std::string SanitizeHostname(std::string_view host) { return SanitizeLabel(TrimCommonSuffixes(host)); }

std::string FirstLabel(std::string_view name) { return std::string(name.substr(0, name.find('.'))); }

}  // namespace halvern::dnsname
