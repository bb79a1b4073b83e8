// File: app/ui/files/xds_drag.h
//
// `XdsExporter`: the source side of X Direct Save for a remote file dragged
// out of the window. While a drag runs, and for one request after its drop
// (the target asks once the drop has ended the drag), it is armed with the
// file's name and what saves it: once the drag has started it writes the
// name into the
// XdndDirectSave0 property (text/plain) of the XdndSelection owner; the
// drop target replaces it with the file:// URI where it wants the file and
// asks for the selection's XdndDirectSave0 conversion. The exporter, a
// native event filter, takes that request from Qt, saves the file there and
// answers "S" once saved, "F" otherwise (a foreign host, a missing folder,
// a failed download). Targets without XDS never ask: they get no file.
// GUI thread only; inactive off X11.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QTimer>

#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/ui/files/xds_target.h"
#include "app/util/pending.h"

namespace velmora::files {

inline constexpr char kXdsAtom[] = "XdndDirectSave0";
inline constexpr char kRemoteFileMime[] = "application/x-velmora-remote-file";

class XdsExporter final : public QObject, public QAbstractNativeEventFilter {
 public:
  // Writes the file at the target; answers whether it was saved.
  using Save = std::function<util::Pending<bool>(const XdsTarget& target)>;

  // Over the application's X connection; null when it has none.
  static std::unique_ptr<XdsExporter> ForApplication();
  // `hostName`: this machine's, for URIs that name it.
  XdsExporter(xcb_connection_t* connection, std::string hostName);
  ~XdsExporter() override;

  void Arm(std::string name, Save save);
  // Keeps a save already running; drops the name otherwise.
  void Disarm();
  // For the end of the drag: the target asks after the drop has ended the
  // drag, so the name stays for one request within kRequestWait.
  void DisarmAfterDrop();
  static constexpr std::chrono::seconds kRequestWait{10};
  // Puts the name on the XdndSelection owner; false when there is none.
  bool PublishName();
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
  // A SelectionRequest of the X server; true when it was this exporter's.
  bool HandleSelectionRequest(const xcb_selection_request_event_t& request);

 private:
  xcb_atom_t Atom(const char* name);
  void Reply(const xcb_selection_request_event_t& request, bool saved);

  xcb_connection_t* c_;
  const std::string host_;
  xcb_atom_t xds_ = XCB_NONE, selection_ = XCB_NONE, text_plain_ = XCB_NONE;
  std::string name_;
  Save save_;
  bool saving_ = false;
  // Set once the drag has ended: the save in progress is the last.
  bool released_ = false;
  QTimer request_wait_;
};

}  // namespace velmora::files
