// The standard library headers nearly every source includes, precompiled once
// for every package library (cmake/Pch.cmake).
//
// Marked a system header here, not in the file CMake generates around it: a
// header compiled as the main file ignores the pragma, and GCC then reports
// its own warnings from inside the standard library.
#pragma GCC system_header

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>
