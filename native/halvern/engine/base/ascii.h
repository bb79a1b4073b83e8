// File: base/ascii.h
//
// ASCII-only text helpers for protocol and configuration text: white space
// is " \t\n\v\f\r" and only A-Z fold, whatever the locale; other bytes
// (UTF-8 included) pass through untouched.
#pragma once

#include <string>
#include <string_view>

namespace halvern::ascii {

inline constexpr std::string_view kSpace = " \t\n\v\f\r";

constexpr bool IsSpace(char c) { return kSpace.find(c) != std::string_view::npos; }
constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` without the leading, trailing or both runs of bytes found in `cutset`.
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view Trim(std::string_view s, std::string_view cutset);
// Trim with kSpace.
std::string_view TrimSpace(std::string_view s);

std::string Lower(std::string_view s);
// Equal when A-Z and a-z are taken as the same.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace halvern::ascii
