// File: runtime/runtimetest/footprint.h
//
// What the process holds that tasks left unjoined would make grow: its
// threads, and its memory mappings (the stack of an ended thread stays mapped
// until it is joined). For tests that run many tasks and check the figures
// stay flat.
#pragma once

#include <cstdint>
#include <string>

namespace halvern::runtimetest {

struct Footprint {
  int64_t threads = 0;
  int64_t mappings = 0;

  // "threads N, mappings M", for test logs.
  std::string String() const;
};

// Read from /proc/self.
Footprint ReadFootprint();

}  // namespace halvern::runtimetest
