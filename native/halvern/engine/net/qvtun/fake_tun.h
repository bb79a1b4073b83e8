// File: net/qvtun/fake_tun.h
//
// The no-op TUN device of userspace mode, where the TCP/IP stack terminates
// every packet: reads block until close, writes are discarded.
#pragma once

#include <memory>

#include "platform/wireguard/tun.h"

namespace halvern::qvtun {

// "FakeTUN", MTU 1500, batch size 1.
std::shared_ptr<wireguard::Tun> NewFake();

// Whether tun is a device NewFake made.
bool IsFakeTun(const wireguard::Tun& tun);

}  // namespace halvern::qvtun
