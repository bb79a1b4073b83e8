#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {
namespace {

// A host without session support yet: every peer is refused after its hello.
class NoDeskSessions final : public DeskSessionHooks {
 public:
  bool Kicked(const DeskPeer&) override { return false; }
  Result<DeskOpened> Open(const DeskPeer&, const netip::AddrPort&, const deskCtlHello&,
                          std::shared_ptr<DeskCtlWriter>) override {
    return Error::New("desk sessions unavailable");
  }
  void Close(const std::shared_ptr<deskSession>&) override {}
  void AnnounceViewers() override {}
  std::string GrantFileRecv(const deskSession&) override { return ""; }
  bool DragOutEnabled() override { return false; }
  void StopAll() override {}
};

}  // namespace

std::shared_ptr<DeskSessionHooks> NewDeskSessionHooks(Bridge&, const std::shared_ptr<deskStreamHost>&) {
  return std::make_shared<NoDeskSessions>();
}

}  // namespace halvern::bridge
