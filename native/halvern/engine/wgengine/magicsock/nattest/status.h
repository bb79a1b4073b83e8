// File: wgengine/magicsock/nattest/status.h
//
// Test support (tests and benchmarks only): reading the status file of a
// magicsock-node, and bounded waits on real time that report how long they
// took.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvern::magicsock::nattest {

using Clock = std::chrono::steady_clock;

// The whole of a file; empty when it cannot be read.
std::string ReadWhole(const std::string& path);

// A field of the node's status JSON (the first one of that name); empty
// when absent.
std::string Field(const std::string& json, const std::string& name);

// A numeric field; -1 when absent.
int64_t Metric(const std::string& json, const std::string& name);

// The node's own advertised endpoints ("ip:port" each), as its last report
// had them.
std::vector<std::string> AdvertisedEndpoints(const std::string& status);

// The peer's best address while trusted; empty otherwise.
std::string TrustedPath(const std::string& status);

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Waits, bounded by `limit` seconds from `from`, for pred; how long it took,
// or none.
template <typename Pred>
std::optional<double> TimeUntil(Clock::time_point from, double limit, Pred pred) {
  while (!pred()) {
    if (Seconds(Clock::now() - from) > limit) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Seconds(Clock::now() - from);
}

}  // namespace halvern::magicsock::nattest
