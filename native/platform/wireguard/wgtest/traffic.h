// File: platform/wireguard/wgtest/traffic.h
//
// Test support (tests and benchmarks only): traffic between two network
// namespaces through a tunnel, with the tools of the machine.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "platform/nstest/nstest.h"

namespace halvern::wireguard {

// Sends UDP datagrams from `from` to an echo server at addr in `to` until one
// comes back or `seconds` pass. UDP rather than ping: on some kernels the
// echo replies the kernel itself sends can fail for minutes after heavy
// traffic elsewhere on the machine, whatever the tunnel does.
Error Reach(const nstest::Namespace& from, const nstest::Namespace& to, const std::string& addr, int seconds = 30);

// Sends `mib` MiB of random bytes over TCP from `from` to a listener in `to`
// at addr, running `during` alongside; an error unless the same bytes
// (SHA-256) arrived. `tag` names the temporary files.
Error Transfer(const nstest::Namespace& from, const nstest::Namespace& to, const std::string& addr, int mib,
               const std::string& tag, const std::function<void()>& during = nullptr);

std::string Sha256File(const std::string& path);

// Waits, bounded in count of looks, until a socket in `ns` listens on
// `port`, TCP or (`udp`) UDP.
Error WaitListening(const nstest::Namespace& ns, int port, bool udp = false);

}  // namespace halvern::wireguard
