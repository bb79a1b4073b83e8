/*
 * Splits paths into views of the input, settles dots on a stack of names and compares whole
 * elements, all without asking the file system.
 */
#include "platform/sftp/path.h"

#include <vector>

namespace halvern::sftp {

std::string CleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." takes back the name before it: "a/../../b" pops "a", keeps the second ".." because
      // nothing is left to pop, and gives "../b". A rooted path drops that second one.
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); k++) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view base, std::string_view p) {
  if (base.empty() || (!p.empty() && p[0] == '/')) return std::string(p);
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += p;
  return out;
}

std::string DirName(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in, so "/a" yields "/" and not ".".
  return CleanPath(p.substr(0, slash + 1));
}

bool IsWithin(std::string_view p, std::string_view dir) {
  if (p == dir) return true;
  if (dir == "/") return !p.empty() && p[0] == '/';
  // The slash test keeps "/data2" from counting as inside "/data".
  return p.size() > dir.size() && p.substr(0, dir.size()) == dir && p[dir.size()] == '/';
}

}  // namespace halvern::sftp
