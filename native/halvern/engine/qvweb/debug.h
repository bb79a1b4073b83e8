// File: qvweb/debug.h
//
// `DebugHandler`: the debug index page at "/debug/" and the debug pages
// registered below it. Every page is served only to requests that pass
// AllowDebugAccess, with the browser security headers (inline styles
// allowed). Pages are registered before the handler serves; serving only
// reads them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "net/httpapi/httpapi.h"

namespace halvern::qvweb {

// Refuses requests that fail AllowDebugAccess with 403 "debug access
// denied"; passes the rest to h.
httpapi::Handler Protected(httpapi::Handler h);

class DebugHandler {
 public:
  explicit DebugHandler(std::string title = "Debug") : title_(std::move(title)) {}

  // Registers a protected page at "/debug/<slug>" and lists it on the index
  // with the description (none when empty). A slug ending in "/" serves
  // every path below it.
  void Handle(std::string_view slug, std::string_view desc, httpapi::Handler h);
  // Registers the page only; returns its path.
  std::string HandleUnlisted(std::string_view slug, httpapi::Handler h);
  // Lists a path on the index.
  void URL(std::string_view path, std::string_view desc);

  // Dispatches to the page registered for r's path (an exact match, else the
  // longest registered prefix ending in "/"), or to the index.
  void ServeHTTP(httpapi::ResponseWriter& w, const httpapi::Request& r) const;

 private:
  void ServeIndex(httpapi::ResponseWriter& w, const httpapi::Request& r) const;

  std::map<std::string, httpapi::Handler, std::less<>> pages_;
  std::vector<std::string> urls_;
  std::string title_;
};

// The runtime-metrics pages: "/debug/runtime-metrics" (the catalogue as
// text or HTML, or chosen values as JSON) and one bare JSON value per
// metric below "/debug/runtime-metrics/".
void AddRuntimeMetricsHandlers(DebugHandler& d);

}  // namespace halvern::qvweb
