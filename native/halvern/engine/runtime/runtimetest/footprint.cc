/*
 * Counts threads as the entries of /proc/self/task and mappings as the lines of /proc/self/maps;
 * mappings stay 0 if that file cannot be opened.
 */
#include "runtime/runtimetest/footprint.h"

#include <filesystem>
#include <fstream>

#include "base/sprintf.h"

namespace halvern::runtimetest {

std::string Footprint::String() const { return Sprintf("threads %d, mappings %d", threads, mappings); }

Footprint ReadFootprint() {
  Footprint f;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++f.threads;
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) ++f.mappings;
  return f;
}

}  // namespace halvern::runtimetest
