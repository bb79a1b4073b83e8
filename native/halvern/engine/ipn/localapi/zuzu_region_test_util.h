// File: ipn/localapi/zuzu_region_test_util.h
//
// Test support (tests only): the relay-region check's report as the local
// API answers it, and looks into its lines.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ipn/localapi/net_server_test_util.h"
#include "types/wire/codec.h"

namespace halvern::localapi {

struct ZUZURegionReport {
  std::vector<std::string> Info, Warnings, Errors;
};

// Posts the request and sorts the answer's lists into the report. The region goes into the query
// unescaped, so a test's code has to be URL-safe as written. Failures use EXPECT because ASSERT
// cannot return from a function with a result.
inline ZUZURegionReport DebugRegion(NetServer& s, const std::string& region) {
  NetAnswer a = s.Do("POST", "/localapi/v0/debug-zuzu-region?region=" + region);
  EXPECT_EQ(a.status, 200) << a.body;
  ZUZURegionReport rep;
  wire::Reader rd(a.body);
  rd.ReadObject([&](std::string_view key) {
    // Any key other than Info and Warnings lands in Errors.
    std::vector<std::string>* list = key == "Info" ? &rep.Info : key == "Warnings" ? &rep.Warnings : &rep.Errors;
    // A null list is consumed here and stays empty in the report.
    if (!rd.TryNull()) wire::Decode(rd, list);
  });
  EXPECT_FALSE(rd.Finish()) << a.body;
  return rep;
}

// Matches by prefix, so a test can stop before parts that vary, such as a port.
inline bool HasLine(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

inline std::string AllLines(const ZUZURegionReport& r) {
  std::string out;
  for (const auto* l : {&r.Info, &r.Warnings, &r.Errors}) {
    for (const std::string& s : *l) out += s + "\n";
  }
  return out;
}

}  // namespace halvern::localapi
