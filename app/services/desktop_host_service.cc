/*
 * Ends the UI's shutdown step at once with a ready Unit.
 */
#include "app/services/desktop_host_service.h"

namespace velmora::services {

util::Pending<util::Unit> DesktopHostService::uiShutdown() { return util::Pending<util::Unit>::Ready(util::Unit{}); }

}  // namespace velmora::services
