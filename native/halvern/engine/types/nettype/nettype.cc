#include "types/nettype/nettype.h"

namespace halvern::nettype {
namespace {

class WithNetIP final : public PacketListenerWithNetIP {
 public:
  explicit WithNetIP(std::shared_ptr<PacketListener> l) : l_(std::move(l)) {}
  Result<std::shared_ptr<PacketConn>> ListenPacket(const Context& ctx, std::string_view network,
                                                   std::string_view address) override {
    return l_->ListenPacket(ctx, network, address);
  }

 private:
  const std::shared_ptr<PacketListener> l_;
};

}  // namespace

std::shared_ptr<PacketListenerWithNetIP> MakePacketListenerWithNetIP(std::shared_ptr<PacketListener> l) {
  return std::make_shared<WithNetIP>(std::move(l));
}

}  // namespace halvern::nettype
