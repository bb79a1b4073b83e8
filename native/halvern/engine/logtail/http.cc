/*
 * Lets the uploader use a real HTTP transport through the RoundTripper interface by forwarding
 * both calls unchanged; the adapter shares ownership, so the transport lives at least as long as
 * it does.
 */
#include "logtail/http.h"

namespace halvern::logtail {
namespace {

class TransportAdapter final : public RoundTripper {
 public:
  explicit TransportAdapter(std::shared_ptr<httpclient::Transport> t) : t_(std::move(t)) {}
  Result<httpclient::Response> RoundTrip(httpclient::Request req) override { return t_->RoundTrip(std::move(req)); }
  void CloseIdleConnections() override { t_->CloseIdleConnections(); }

 private:
  std::shared_ptr<httpclient::Transport> t_;
};

}  // namespace

std::shared_ptr<RoundTripper> TransportRoundTripper(std::shared_ptr<httpclient::Transport> t) {
  return std::make_shared<TransportAdapter>(std::move(t));
}

}  // namespace halvern::logtail
