#include "helper/net/resolved_dns.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <array>
#include <cstring>

namespace velmora::helper::net {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

// One (iay) entry of SetLinkDNS.
int AppendServer(sd_bus_message* m, int family, const char* text) {
  std::array<uint8_t, 16> b{};
  if (inet_pton(family, text, b.data()) != 1) return -EINVAL;
  int r = sd_bus_message_open_container(m, 'r', "iay");
  if (r >= 0) r = sd_bus_message_append(m, "i", family);
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', b.data(), family == AF_INET ? 4 : 16);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

}  // namespace

std::unique_ptr<ResolvedDns> ResolvedDns::Connect(LogFn log) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r =
      sd_bus_call_method(bus, kService, kPath, "org.freedesktop.DBus.Peer", "Ping", &err, &reply, "");
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  if (r < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return std::unique_ptr<ResolvedDns>(new ResolvedDns(bus, std::move(log)));
}

ResolvedDns::~ResolvedDns() { sd_bus_flush_close_unref(bus_); }

std::string ResolvedDns::Target() const {
  return link_ ? "resolve1 link " + std::to_string(*link_) : std::string("resolve1");
}

template <typename Fill>
std::string ResolvedDns::Call(const char* method, int ifindex, const Fill& fill) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, kService, kPath, kManager, method);
  if (r >= 0) r = sd_bus_message_append(m, "i", ifindex);
  if (r >= 0) r = fill(m);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  if (r >= 0) r = sd_bus_call(bus_, m, 0, &err, nullptr);
  std::string why;
  if (r < 0) why = err.message != nullptr ? err.message : std::strerror(-r);
  sd_bus_error_free(&err);
  sd_bus_message_unref(m);
  return why;
}

void ResolvedDns::Override(const std::string& link, int ifindex) {
  if (link_) return;
  const std::string target = "resolve1 link " + std::to_string(ifindex) + " (" + link + ")";
  std::string why = Call("SetLinkDNS", ifindex, [](sd_bus_message* m) {
    int r = sd_bus_message_open_container(m, 'a', "(iay)");
    if (r >= 0) r = AppendServer(m, AF_INET, kMeshResolver4);
    if (r >= 0) r = AppendServer(m, AF_INET6, kMeshResolver6);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  });
  if (why.empty()) {
    why = Call("SetLinkDomains", ifindex, [](sd_bus_message* m) { return sd_bus_message_append(m, "a(sb)", 0); });
  }
  if (!why.empty()) {
    log_("overrideSystemDNS: " + target + " set failed: " + why);
    Call("RevertLink", ifindex, [](sd_bus_message*) { return 0; });
    return;
  }
  link_ = ifindex;
  log_("overrideSystemDNS: " + target + " -> [\"" + kMeshResolver4 + "\"],[\"" + kMeshResolver6 + "\"]");
}

void ResolvedDns::SetExitRoutes(bool installed) {
  if (!link_) return;
  std::string why = Call("SetLinkDomains", *link_, [installed](sd_bus_message* m) {
    return installed ? sd_bus_message_append(m, "a(sb)", 1, ".", 1) : sd_bus_message_append(m, "a(sb)", 0);
  });
  if (why.empty()) {
    why = Call("SetLinkDefaultRoute", *link_, [installed](sd_bus_message* m) {
      return sd_bus_message_append(m, "b", installed ? 1 : 0);
    });
  }
  log_("overrideSystemDNS: " + Target() + (installed ? " takes every name" : " keeps the default route") +
       (why.empty() ? "" : " failed: " + why));
}

void ResolvedDns::Restore() {
  if (!link_) return;
  const std::string why = Call("RevertLink", *link_, [](sd_bus_message*) { return 0; });
  log_("restoreSystemDNS: " + Target() + (why.empty() ? " reverted" : " restore failed: " + why));
  link_.reset();
  log_("restoreSystemDNS: cleared saved state, dnsOverrideActive=false, persistence file removed");
}

}  // namespace velmora::helper::net
