// File: corvcfg/wire_test_util.h
//
// Wire-form helpers shared by this package's tests.

#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/result.h"
#include "types/wire/codec.h"

namespace halvern::corvcfg::wiretest {

// Decodes `json` into a T, failing the test on a decoding error.
template <typename T>
T Decode(std::string_view json) {
  T v;
  const Error err = wire::Unmarshal(json, &v);
  EXPECT_FALSE(err) << json << ": " << err.Message();
  return v;
}

// The wire form of v, or "error: ..." when it cannot be encoded.
template <typename T>
std::string Encode(const T& v) {
  Result<std::string> out = wire::Marshal(v);
  return out.ok() ? *out : "error: " + out.error().Message();
}

// Decodes `in` into a T and encodes it again; "error: ..." on either failure.
template <typename T>
std::string RoundTrip(std::string_view in) {
  T v;
  if (Error err = wire::Unmarshal(in, &v)) return "error: " + err.Message();
  return Encode(v);
}

}  // namespace halvern::corvcfg::wiretest
