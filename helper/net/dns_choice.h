// File: helper/net/dns_choice.h
//
// Which DNS backend the helper uses, decided once at start from what owns
// resolv.conf: a link into /run/systemd/resolve/ with resolve1 answering is
// systemd-resolved's; a plain file is ours to rewrite; a file or link of
// NetworkManager or resolvconf is theirs, and the helper leaves DNS alone.
#pragma once

#include <memory>
#include <string>

#include "helper/net/dns_backend.h"

namespace velmora::helper::net {

struct DnsChoiceOptions {
  std::string resolv_conf = "/etc/resolv.conf";
  std::string state_file = "/var/lib/velmora-helper/saved-dns.json";
  LogFn log;
};

std::unique_ptr<DnsBackend> ChooseDnsBackend(const DnsChoiceOptions& opts);

}  // namespace velmora::helper::net
