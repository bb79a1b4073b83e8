// File: ipn/ipnlocal/netmapcache/file_store.h
//
// One file per key in a directory, the file named by the key's bytes in
// lower-case hex ("self" is 73656c66). Files are replaced atomically with
// mode 0600, so a crash leaves each entry old or new, never truncated.
#pragma once

#include <string>

#include "ipn/ipnlocal/netmapcache/store.h"

namespace halvern::netmapcache {

class FileStore final : public Storage {
 public:
  explicit FileStore(std::string dir) : dir_(std::move(dir)) {}

  void List(const Context& ctx, std::string_view prefix,
            const std::function<bool(const std::string& key, const Error& err)>& yield) override;
  Result<std::string> Load(const Context& ctx, const std::string& key) override;
  Error Remove(const Context& ctx, const std::string& key) override;
  Error Store(const Context& ctx, const std::string& key, std::string_view value) override;

 private:
  std::string PathOf(const std::string& key) const;
  const std::string dir_;
};

}  // namespace halvern::netmapcache
