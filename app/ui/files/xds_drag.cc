/*
 * Lets a file be dragged out to another X11 program by the XDS protocol, in which the drop target
 * names the destination and the source writes the file there. Arm stores the name and save
 * callback, and PublishName puts the name on the drag owner's window. The target's selection
 * request then arrives through the native event filter, the save runs, and Reply reports the
 * outcome once it ends. saving_ and released_ keep the callback in place until a running save has
 * finished, even if the drag ends first.
 */
#include "app/ui/files/xds_drag.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "app/util/logger.h"

namespace velmora::files {

// Returns null when there is no application object or it does not run on X11. The buffer is zeroed
// and one byte is held back, so the host name stays terminated even if cut short.
std::unique_ptr<XdsExporter> XdsExporter::ForApplication() {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return nullptr;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::make_unique<XdsExporter>(x11->connection(), host);
}

XdsExporter::XdsExporter(xcb_connection_t* connection, std::string hostName)
    : c_(connection), host_(std::move(hostName)) {
  xds_ = Atom(kXdsAtom);
  selection_ = Atom("XdndSelection");
  text_plain_ = Atom("text/plain");
  request_wait_.setSingleShot(true);
  request_wait_.setInterval(kRequestWait);
  connect(&request_wait_, &QTimer::timeout, this, [this] { Disarm(); });
  QCoreApplication::instance()->installNativeEventFilter(this);
}

XdsExporter::~XdsExporter() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->removeNativeEventFilter(this);
}

// Waits for the server's reply. The 0 asks for the atom to be created if it does not exist yet,
// and a failed request yields XCB_NONE.
xcb_atom_t XdsExporter::Atom(const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = r ? r->atom : XCB_NONE;
  std::free(r);
  return atom;
}

void XdsExporter::Arm(std::string name, Save save) {
  // A timer left from the previous drop would otherwise clear the new drag's name and callback.
  request_wait_.stop();
  released_ = false;
  name_ = std::move(name);
  save_ = std::move(save);
}

void XdsExporter::Disarm() {
  request_wait_.stop();
  released_ = true;
  // During a save only the mark is left; the save's completion calls Disarm again to do the
  // clearing.
  if (saving_) return;
  name_.clear();
  save_ = nullptr;
}

// The target's request can arrive after the drop has ended, so an armed callback is kept for
// kRequestWait more.
void XdsExporter::DisarmAfterDrop() {
  if (!save_ || saving_) return Disarm();
  request_wait_.start();
}

bool XdsExporter::PublishName() {
  if (name_.empty()) return false;
  xcb_get_selection_owner_reply_t* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection_), nullptr);
  const xcb_window_t owner = r ? r->owner : XCB_NONE;
  std::free(r);
  if (owner == XCB_NONE) return false;
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, owner, xds_, text_plain_, 8, static_cast<uint32_t>(name_.size()),
                      name_.data());
  xcb_flush(c_);
  return true;
}

bool XdsExporter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The mask strips the top bit, which X sets on events sent by another client.
  if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
  return HandleSelectionRequest(*reinterpret_cast<const xcb_selection_request_event_t*>(event));
}

bool XdsExporter::HandleSelectionRequest(const xcb_selection_request_event_t& request) {
  if (request.target != xds_ || request.selection != selection_) return false;
  if (!save_ || saving_) {
    Reply(request, false);
    return true;
  }
  // The target wrote where it wants the file into the owner's property.
  xcb_get_property_reply_t* r =
      xcb_get_property_reply(c_, xcb_get_property(c_, 0, request.owner, xds_, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr);
  std::string uri;
  if (r != nullptr && r->format == 8) {
    uri.assign(static_cast<const char*>(xcb_get_property_value(r)), static_cast<size_t>(xcb_get_property_value_length(r)));
  }
  std::free(r);
  const std::optional<XdsTarget> target = ParseXdsUri(uri, host_);
  if (!target) {
    util::Log().Warning("xds: refused target " + uri);
    Reply(request, false);
    return true;
  }
  // Set before the save starts: it turns away a second request and makes Disarm wait.
  saving_ = true;
  // One drop, one file: the drag is over once its target has asked.
  if (request_wait_.isActive()) {
    request_wait_.stop();
    released_ = true;
  }
  // The request is copied because the event does not outlive the filter call, while the answer may
  // come much later.
  save_(*target).Then(this, [this, request](halvern::Result<bool> saved) {
    // Must be cleared before Disarm, which would otherwise return early and keep the name and
    // callback.
    saving_ = false;
    Reply(request, saved.ok() && *saved);
    if (released_) Disarm();
  });
  return true;
}

void XdsExporter::Reply(const xcb_selection_request_event_t& request, bool saved) {
  const char answer = saved ? 'S' : 'F';
  // Requestors following the older convention leave the property empty, and the target atom then
  // serves as its name.
  const xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_STRING, 8, 1, &answer);
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = property;
  xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  xcb_flush(c_);
}

}  // namespace velmora::files
