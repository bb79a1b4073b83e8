// File: util/dnsname/dnsname.h
//
// DNS name rules: the fully qualified name type, conversion of user or server
// text into it with its length limits, label validation, suffix tests and
// trimming on label boundaries, and turning a machine's host name into one
// valid DNS label (the default mesh host name of a device).
//
// Error texts may be shown to the user unchanged.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace halvern::dnsname {

// A DNS name that always ends with "."; the root is ".". Made by ToFQDN, or
// from text the caller knows to be valid. Compared bytewise, without case
// folding.
class FQDN {
 public:
  static constexpr std::string_view kTypeName = "dnsname.FQDN";

  FQDN() = default;
  // No validation: for names that are already known to be valid.
  explicit FQDN(std::string name) : name_(std::move(name)) {}

  const std::string& String() const { return name_; }
  // A name is text: it reads, compares and sorts as its bytes.
  operator std::string_view() const { return name_; }  // NOLINT(implicit)

  // "a.b." gives "a.b"; the root gives "".
  std::string WithoutTrailingDot() const;
  // "a.b.c." gives "b.c."; "c." and the root give "".
  FQDN Parent() const;
  // Whether other is this name or below it; the root contains every name.
  bool Contains(const FQDN& other) const;
  // 0 for the root, otherwise the number of labels.
  int NumLabels() const;

  // Written and read as its text, unchecked like the constructor.
  std::string MarshalText() const { return name_; }
  Error UnmarshalText(std::string_view text) {
    name_ = std::string(text);
    return Error();
  }

  friend bool operator==(const FQDN&, const FQDN&) = default;
  friend auto operator<=>(const FQDN&, const FQDN&) = default;

 private:
  std::string name_;
};

// The FQDN for s, which may or may not end with "." and may begin with one.
Result<FQDN> ToFQDN(std::string_view s);

// A label of 1..max bytes: letters, digits and "-", starting and ending with
// a letter or digit.
Error ValidLabelLike(std::string_view label, int max);
Error ValidLabel(std::string_view label);

// The longest valid lower-case label that can be made from the first 63
// bytes of s: separators (blank . @ _) inside become "-", other bytes that are
// not letters, digits or "-" are dropped. May be empty.
std::string SanitizeLabel(std::string_view s);

// Whether name ends with suffix on a label boundary (trailing dots ignored);
// a name is never its own suffix.
bool HasSuffix(std::string_view name, std::string_view suffix);
// name without suffix (when HasSuffix) and without a trailing dot.
std::string TrimSuffix(std::string_view name, std::string_view suffix);
// Drops ".local", then ".localdomain", then ".lan", each at most once.
std::string TrimCommonSuffixes(std::string_view host);
// SanitizeLabel(TrimCommonSuffixes(host)).
std::string SanitizeHostname(std::string_view host);
// The text before the first ".", or all of it.
std::string FirstLabel(std::string_view name);

}  // namespace halvern::dnsname

template <>
struct std::hash<halvern::dnsname::FQDN> {
  size_t operator()(const halvern::dnsname::FQDN& f) const { return std::hash<std::string_view>()(f); }
};
