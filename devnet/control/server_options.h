// File: devnet/control/server_options.h
//
// What the coordination server is told when it starts. Every part of the
// server reads the same options, so they sit apart from the server itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "corvcfg/map.h"
#include "devnet/control/policy.h"
#include "devnet/control/script.h"
#include "qvtime/clock.h"
#include "types/logger/logger.h"

namespace halvern::devcontrol {

enum class DeltaStyle { kPatch, kFull };

struct ServerOptions {
  // Base of the login URLs handed to nodes ("http://host:port").
  std::string public_url;
  Duration keepalive = 60 * kSecond;
  // How long a registration following up a login URL waits for approval.
  Duration followup_wait = 60 * kSecond;
  // Interactive registrations are approved at once for this login name.
  std::string auto_approve_user;
  // Nodes registered without a preauthorised key wait for the admin.
  bool require_machine_auth = false;
  // An ephemeral node offline this long is removed; 0: never.
  Duration ephemeral_timeout{};
  DeltaStyle delta_style = DeltaStyle::kPatch;
  // Patches and removals within this of the last one sent merge into one
  // message (the latest state of each node) sent when it ends; the first
  // after a quiet period goes out at once. 0: each goes out at once.
  Duration batch = 50 * kMillisecond;
  std::string dns_suffix = "devnet.corvnet.invalid";
  std::optional<corvcfg::ZUZUMap> zuzu_map;
  // None: Policy::AllowAll().
  std::shared_ptr<const Policy> policy;
  // Send the early payload after the upgrade.
  bool early_payload = true;
  // Key lifetime of a registration that asks for none.
  Duration key_lifetime = 180 * 24 * kHour;
  // Queued bytes a long poll may hold before it is ended.
  size_t stream_queue_bytes = 4 << 20;
  // A connection that sends nothing for this long is closed: HTTP/1.1
  // between requests and while one comes in, the Noise channel before its
  // first HTTP/2 SETTINGS and while no request is open on it.
  Duration idle_timeout = 60 * kSecond;
  // A node's Hostinfo changes reach its peers at most once in this; one
  // made sooner goes out, with any that follow, when it ends.
  Duration hostinfo_interval = 2 * kSecond;
  // Rules that make the server misbehave on purpose; none: a fresh, empty
  // one.
  std::shared_ptr<Script> script;
  // Where TXT records from set-dns are forwarded; empty: kept only.
  std::function<Error(const std::string& name, const std::string& value)> txt_sink;
  // None: the system clock.
  std::shared_ptr<qvtime::Clock> clock;
  logger::Logf logf;
};

}  // namespace halvern::devcontrol
