// The client's path texts and the grant's lexical step on any text: never a
// crash, normalising is idempotent and leaves no backslash, a parent lies
// above its clean path, and a path the grant accepts stays below the inbox.
#include <cstdint>
#include <string>
#include <string_view>

#include "halvern/bridge/mesh_fs.h"
#include "platform/sftp/path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string norm = bridge::NormalizeSFTPPath(in);
  if (norm.find('\\') != std::string::npos || bridge::NormalizeSFTPPath(norm) != norm) __builtin_trap();
  if (norm.size() != in.size() && norm.size() != in.size() + 1) __builtin_trap();

  const std::string parent = bridge::SFTPParent(norm);
  if (parent == norm && !parent.empty()) __builtin_trap();
  // Listed paths are the server's real paths, so clean and absolute.
  if (!norm.empty() && norm[0] == '/' && sftp::CleanPath(norm) == norm && !parent.empty() &&
      (parent[0] != '/' || !sftp::IsWithin(norm, parent))) {
    __builtin_trap();
  }

  constexpr std::string_view kInbox = "/home/u/Downloads/Velmora";
  const std::string target = sftp::CleanPath(sftp::JoinPath(kInbox, norm));
  if (sftp::IsWithin(target, kInbox) && target != kInbox) {
    if (!target.starts_with(std::string(kInbox) + "/")) __builtin_trap();
    if (target.find("/../") != std::string::npos || target.ends_with("/..")) __builtin_trap();
  }
  return 0;
}
