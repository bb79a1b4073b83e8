#include "health/warnings.h"

#include <string>

#include "base/sprintf.h"
#include "version/version.h"

namespace halvern::health {
namespace {

std::string ArgOf(const Args& args, std::string_view name) {
  auto it = args.find(std::string(name));
  return it == args.end() ? std::string() : it->second;
}

// The update texts of builds that ship no command-line tool: this system
// is a desktop app, so no text tells the user to run one.
std::string UpdateText(const Args& args) {
  return Sprintf("An update from version %s to %s is available.", ArgOf(args, kArgCurrentVersion),
                 ArgOf(args, kArgAvailableVersion));
}

std::string SecurityUpdateText(const Args& args) {
  return Sprintf("A security update from version %s to %s is available.", ArgOf(args, kArgCurrentVersion),
                 ArgOf(args, kArgAvailableVersion));
}

Warnable Make(std::string code, std::string title, std::string_view severity, Duration visible, bool connectivity,
              std::function<std::string(const Args&)> text, std::vector<const Warnable*> deps = {}) {
  Warnable w;
  w.Code = std::move(code);
  w.Title = std::move(title);
  w.Severity = std::string(severity);
  w.TimeToVisible = visible;
  w.ImpactsConnectivity = connectivity;
  w.Text = std::move(text);
  w.DependsOn = std::move(deps);
  return w;
}

struct Builtins {
  Warnable update, security_update, unstable, network_status, ipn_state, local_log, login_state, not_in_map_poll,
      no_zuzu_home, no_zuzu_connection, zuzu_timeout, zuzu_region_error, no_udp4_bind, map_response_timeout,
      tls_connection_failed, magicsock_receive_func, test, apply_disk_config, warming_up, ip_forwarding;

  Builtins() {
    update = Make("update-available", "Update available", kSeverityLow, Duration(0), false, UpdateText);
    security_update = Make("security-update-available", "Security update available", kSeverityMedium, Duration(0),
                           false, SecurityUpdateText);
    unstable = Make("is-using-unstable-version", "Using an unstable version", kSeverityLow, Duration(0), false,
                    StaticMessage("This is an unstable version of Corvane meant for testing and development "
                                  "purposes. Please report any issues to Corvane."));
    network_status = Make("network-status", "Network down", kSeverityMedium, 5 * kSecond, true,
                          StaticMessage("Corvane cannot connect because the network is down. Check your Internet "
                                        "connection."));
    ipn_state = Make("wantrunning-false", "Corvane off", kSeverityLow, Duration(0), false,
                     StaticMessage("Corvane is stopped."));
    local_log = Make("local-log-config-error", "Local log misconfiguration", kSeverityLow, Duration(0), false,
                     [](const Args& a) { return Sprintf("The local log is misconfigured: %v", ArgOf(a, kArgError)); });
    login_state = Make(
        "login-state", "Logged out", kSeverityMedium, Duration(0), false,
        [](const Args& a) {
          std::string err = ArgOf(a, kArgError);
          if (err.empty()) return std::string("You are logged out.");
          return Sprintf("You are logged out. The last login error was: %v", err);
        },
        {&ipn_state});
    not_in_map_poll = Make("not-in-map-poll", "Out of sync", kSeverityMedium, 480 * kSecond, false,
                           StaticMessage("Unable to connect to the Corvane coordination server to synchronize the "
                                         "state of your corvnet. Peer reachability might degrade over time."),
                           {&network_status, &ipn_state});
    no_zuzu_home = Make("no-zuzu-home", "No home relay server", kSeverityMedium, 10 * kSecond, true,
                        StaticMessage("Corvane could not connect to any relay server. Check your Internet "
                                      "connection."),
                        {&network_status});
    no_zuzu_connection = Make(
        "no-zuzu-connection", "Relay server unavailable", kSeverityMedium, 10 * kSecond, true,
        [](const Args& a) {
          std::string name = ArgOf(a, kArgZUZURegionName);
          if (!name.empty()) {
            return Sprintf("Corvane could not connect to the '%s' relay server. Your Internet connection might be "
                           "down, or the server might be temporarily unavailable.",
                           name);
          }
          return Sprintf("Corvane could not connect to the relay server with ID '%s'. Your Internet connection "
                         "might be down, or the server might be temporarily unavailable.",
                         ArgOf(a, kArgZUZURegionID));
        },
        {&network_status, &no_zuzu_home});
    zuzu_timeout = Make(
        "zuzu-timed-out", "Relay server timed out", kSeverityMedium, Duration(0), false,
        [](const Args& a) {
          std::string name = ArgOf(a, kArgZUZURegionName);
          if (!name.empty()) {
            return Sprintf("Corvane hasn't heard from the '%s' relay server in %v. The server might be "
                           "temporarily unavailable, or your Internet connection might be down.",
                           name, ArgOf(a, kArgDuration));
          }
          return Sprintf("Corvane hasn't heard from the home relay server (region ID '%v') in %v. The server "
                         "might be temporarily unavailable, or your Internet connection might be down.",
                         ArgOf(a, kArgZUZURegionID), ArgOf(a, kArgDuration));
        },
        {&network_status, &no_zuzu_connection, &no_zuzu_home});
    zuzu_region_error = Make(
        "zuzu-region-error", "Relay server error", kSeverityLow, Duration(0), false,
        [](const Args& a) {
          return Sprintf("The relay server #%v is reporting an issue: %v", ArgOf(a, kArgZUZURegionID),
                         ArgOf(a, kArgError));
        },
        {&network_status});
    no_udp4_bind = Make("no-udp4-bind", "NAT traversal setup failure", kSeverityMedium, Duration(0), true,
                        StaticMessage("Corvane couldn't listen for incoming UDP connections."),
                        {&network_status, &ipn_state});
    map_response_timeout = Make(
        "mapresponse-timeout", "Network map response timeout", kSeverityMedium, Duration(0), false,
        [](const Args& a) {
          return Sprintf("Corvane hasn't received a network map from the coordination server in %s.",
                         ArgOf(a, kArgDuration));
        },
        {&network_status, &ipn_state});
    tls_connection_failed = Make(
        "tls-connection-failed", "Encrypted connection failed", kSeverityMedium, Duration(0), false,
        [](const Args& a) {
          return Sprintf("Corvane could not establish an encrypted connection with '%q': %v",
                         ArgOf(a, kArgServerName), ArgOf(a, kArgError));
        },
        {&network_status});
    magicsock_receive_func = Make(
        "magicsock-receive-func-error", "MagicSock function not running", kSeverityMedium, Duration(0), false,
        [](const Args& a) {
          return Sprintf("The MagicSock function %s is not running. You might experience connectivity issues.",
                         ArgOf(a, kArgMagicsockFunctionName));
        });
    test = Make("test-warnable", "Test warnable", kSeverityLow, Duration(0), false,
                [](const Args& a) { return ArgOf(a, kArgError); });
    apply_disk_config = Make(
        "apply-disk-config", "Could not apply configuration", kSeverityMedium, Duration(0), false,
        [](const Args& a) {
          return Sprintf("An error occurred applying the Corvane envknob configuration stored on disk: %v",
                         ArgOf(a, kArgError));
        });
    warming_up = Make("warming-up", "Corvane is starting", kSeverityLow, Duration(0), false,
                      StaticMessage("Corvane is starting. Please wait."));
    ip_forwarding = Make("ip-forwarding-off", "IP forwarding is off", kSeverityMedium, Duration(0), true,
                         StaticMessage("Subnet routing is enabled, but IP forwarding is disabled. Check that IP "
                                       "forwarding is enabled on your machine."));
    ip_forwarding.MapDebugFlag = "warn-ip-forwarding-off";
  }
};

const Builtins& B() {
  // Never destroyed: trackers may evaluate while the process exits.
  static const Builtins* b = new Builtins;
  return *b;
}

}  // namespace

const Warnable* UpdateAvailableWarnable() { return &B().update; }
const Warnable* SecurityUpdateAvailableWarnable() { return &B().security_update; }
const Warnable* UnstableWarnable() { return &B().unstable; }
const Warnable* NetworkStatusWarnable() { return &B().network_status; }
const Warnable* IPNStateWarnable() { return &B().ipn_state; }
const Warnable* LocalLogConfigWarnable() { return &B().local_log; }
const Warnable* LoginStateWarnable() { return &B().login_state; }
const Warnable* NotInMapPollWarnable() { return &B().not_in_map_poll; }
const Warnable* NoZUZUHomeWarnable() { return &B().no_zuzu_home; }
const Warnable* NoZUZUConnectionWarnable() { return &B().no_zuzu_connection; }
const Warnable* ZUZUTimeoutWarnable() { return &B().zuzu_timeout; }
const Warnable* ZUZURegionErrorWarnable() { return &B().zuzu_region_error; }
const Warnable* NoUDP4BindWarnable() { return &B().no_udp4_bind; }
const Warnable* MapResponseTimeoutWarnable() { return &B().map_response_timeout; }
const Warnable* TLSConnectionFailedWarnable() { return &B().tls_connection_failed; }
const Warnable* MagicsockReceiveFuncWarnable() { return &B().magicsock_receive_func; }
const Warnable* TestWarnable() { return &B().test; }
const Warnable* ApplyDiskConfigWarnable() { return &B().apply_disk_config; }
const Warnable* WarmingUpWarnable() { return &B().warming_up; }
const Warnable* IPForwardingWarnable() { return &B().ip_forwarding; }

}  // namespace halvern::health
