// File: helper/net/file_dns.h
//
// `FileDns`: the DNS backend that rewrites resolv.conf. Before any change
// it writes ahead, to a root-only state file, the original bytes and the
// hash of what it will write; the file is rewritten in place (a bind mount
// cannot be renamed over) with the mesh resolvers and the old "search"
// line. It is put back only while it still hashes to ours, so an edit made
// in between is kept; a state file left by a crash is replayed at start.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "helper/net/dns_backend.h"

namespace velmora::helper::net {

struct FileDnsOptions {
  std::string resolv_conf = "/etc/resolv.conf";
  std::string state_file = "/var/lib/velmora-helper/saved-dns.json";
  LogFn log;
};

class FileDns final : public DnsBackend {
 public:
  explicit FileDns(FileDnsOptions opts) : opts_(std::move(opts)) {}

  std::string Target() const override { return opts_.resolv_conf; }
  void Override(const std::string& link, int ifindex) override;
  void SetExitRoutes(bool) override {}
  void Restore() override;
  std::optional<int> OverridingLink() const override { return link_; }

  // Replays and removes a state file left by an earlier process: used only
  // when it is a regular file of ours (owner, no group or other write) that
  // names this backend's file.
  void Recover();

  // The text written over resolv.conf: the mesh resolvers, then the
  // original's last "search" line.
  static std::string MeshResolvConf(const std::string& link, const std::string& original);

 private:
  struct Saved {
    std::string original;
    std::string ours_sha256;
  };
  // Puts the original back when the file still holds ours; then removes the
  // state file.
  void PutBack(const Saved& saved, const std::string& who);

  const FileDnsOptions opts_;
  std::optional<int> link_;
  std::optional<Saved> saved_;
};

}  // namespace velmora::helper::net
