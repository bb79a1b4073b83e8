// File: platform/fuzzing/max_len.h
//
// libFuzzer caps generated inputs at 4,096 bytes unless told otherwise, which
// keeps fuzzers away from large packets and long message sequences. A fuzzer
// calls this from LLVMFuzzerInitialize to set its own default cap; a
// -max_len given on the command line still wins.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace halvern::fuzzing {

inline void DefaultMaxLen(int* argc, char*** argv, size_t max_len) {
  for (int i = 1; i < *argc; i++) {
    if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) return;
  }
  // libFuzzer keeps pointers into argv, so the new array lives to exit.
  static std::string flag = "-max_len=" + std::to_string(max_len);
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.push_back(flag.data());
  args.push_back(nullptr);
  *argv = args.data();
  *argc = int(args.size()) - 1;
}

}  // namespace halvern::fuzzing
