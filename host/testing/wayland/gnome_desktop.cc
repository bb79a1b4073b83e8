/*
 * Brings a test desktop up in the order its parts depend on each other: session, environment, then
 * client, which must have painted before the desktop is handed out. An early return destroys
 * whatever had already started.
 */
#include "host/testing/wayland/gnome_desktop.h"

#include <chrono>

namespace velmora::hosttest {

std::unique_ptr<GnomeDesktop> GnomeDesktop::Start(std::string* why) {
  auto d = std::make_unique<GnomeDesktop>();
  d->session = GnomeSession::Start(why);
  if (!d->session) return nullptr;
  d->environment = std::make_unique<ScopedGnomeEnvironment>(*d->session);
  d->client = PatternClient::Connect(d->session->wayland_socket(), why);
  if (!d->client) return nullptr;
  // Far beyond a quiet machine's first paint; only stops a hang.
  if (!d->client->WaitPainted(std::chrono::seconds(30))) {
    *why = "the pattern client's window was never configured\n" + d->session->MutterLog();
    return nullptr;
  }
  return d;
}

}  // namespace velmora::hosttest
