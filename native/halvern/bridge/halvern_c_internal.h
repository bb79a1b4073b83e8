// File: halvern/bridge/halvern_c_internal.h
//
// What the C interface's sources share: the bridge behind a handle, text
// copies across the boundary, error results, and the guard that keeps C++
// exceptions from crossing into C.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/error.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/capi/halvern.h"

namespace halvern::bridge::capi {

// The bridge of a handle; none for NULL.
std::shared_ptr<Bridge> BridgeOf(HalvernBridge* b);

inline constexpr const char* kNoBridge = R"({"ok":false,"error":"no bridge"})";

inline std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

// A malloc'd copy, freed by the receiver with HalvernFree or free.
inline char* Dup(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

inline bool Fail(char** err, const std::string& msg) {
  if (err != nullptr) *err = Dup(msg);
  return false;
}

inline bool Done(const Error& e, char** err) {
  if (e) return Fail(err, e.Message());
  if (err != nullptr) *err = nullptr;
  return true;
}

}  // namespace halvern::bridge::capi

#define HALVERN_GUARD(fallback) \
  try {
#define HALVERN_END(fallback) \
  }                           \
  catch (...) {               \
    return fallback;          \
  }
