/*
 * Keeps a map from full path to wrapped handler and a list of ready-made index entries, and serves
 * requests from both. Registration wraps each page so that the access check runs first, then the
 * browser headers are set, then the page itself runs. The index is not in the map, so it makes its
 * own access check.
 */
#include "qvweb/debug.h"

#include "base/html.h"
#include "base/sprintf.h"
#include "qvweb/qvweb.h"

namespace halvern::qvweb {
namespace {

void DenyDebugAccess(httpapi::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(403);
  w.Write("debug access denied\n");
}

// Debug pages may carry inline styles.
httpapi::Handler WithDebugBrowserHeaders(httpapi::Handler h) {
  return [h = std::move(h)](httpapi::ResponseWriter& w, const httpapi::Request& r) {
    AddBrowserHeaders(w);
    // Extends the policy AddBrowserHeaders has just set, so the order matters; a page may still
    // change headers, as it runs last.
    w.Header().Set("Content-Security-Policy",
                   w.Header().Get("Content-Security-Policy") + "; style-src 'self' 'unsafe-inline'");
    h(w, r);
  };
}

}  // namespace

httpapi::Handler Protected(httpapi::Handler h) {
  return [h = std::move(h)](httpapi::ResponseWriter& w, const httpapi::Request& r) {
    if (!AllowDebugAccess(r)) {
      DenyDebugAccess(w);
      return;
    }
    h(w, r);
  };
}

std::string DebugHandler::HandleUnlisted(std::string_view slug, httpapi::Handler h) {
  std::string path = "/debug/" + std::string(slug);
  // Registering the same slug again replaces the earlier page.
  pages_[path] = Protected(WithDebugBrowserHeaders(std::move(h)));
  return path;
}

void DebugHandler::Handle(std::string_view slug, std::string_view desc, httpapi::Handler h) {
  URL(HandleUnlisted(slug, std::move(h)), desc);
}

void DebugHandler::URL(std::string_view path, std::string_view desc) {
  // The description is escaped here, once, because ServeIndex writes the stored entries unchanged.
  const std::string d = desc.empty() ? "" : HTMLEscape(" (" + std::string(desc) + ")");
  urls_.push_back(Sprintf("<li><a href=\"%s\">%s</a>%s</li>", path, path, d));
}

void DebugHandler::ServeHTTP(httpapi::ResponseWriter& w, const httpapi::Request& r) const {
  if (auto it = pages_.find(r.path); it != pages_.end()) {
    it->second(w, r);
    return;
  }
  const httpapi::Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [path, h] : pages_) {
    // The longest match wins: with "/debug/a/" and "/debug/a/b/" registered, "/debug/a/b/c" goes
    // to the second. A page without the trailing slash matches exactly or not at all.
    if (path.back() == '/' && r.path.compare(0, path.size(), path) == 0 && path.size() > best_len) {
      best = &h;
      best_len = path.size();
    }
  }
  if (best != nullptr) {
    (*best)(w, r);
    return;
  }
  ServeIndex(w, r);
}

void DebugHandler::ServeIndex(httpapi::ResponseWriter& w, const httpapi::Request& r) const {
  // Checked before the path, so a refused request gets 403 even for a path that has no page.
  if (!AllowDebugAccess(r)) {
    DenyDebugAccess(w);
    return;
  }
  if (r.path != "/debug/") {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
    return;
  }
  AddBrowserHeaders(w);
  w.Write(Sprintf("<html><body><h1>%s</h1><ul>", HTMLEscape(title_)));
  for (const std::string& u : urls_) w.Write(u);
}

}  // namespace halvern::qvweb
