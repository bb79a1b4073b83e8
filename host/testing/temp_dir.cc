/*
 * Reads a whole file as raw bytes, with no newline translation on any platform.
 */
#include "host/testing/temp_dir.h"

#include <fstream>
#include <sstream>

namespace velmora::hosttest {

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace velmora::hosttest
