#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {

void handleDeskAck(deskSession&, std::string_view) {}
void handleDeskNack(deskSession&, std::string_view) {}
void handleDeskKeyframe(deskSession&, std::string_view) {}
// No resend task yet: its done queue closes at once.
void startDeskResender(Bridge&, const std::shared_ptr<deskStreamHost>&, const std::shared_ptr<deskSession>& s) {
  s->resendDone.Close();
}
void applyDeskIntraRefresh(Bridge&, const std::shared_ptr<deskStreamHost>&) {}

}  // namespace halvern::bridge
