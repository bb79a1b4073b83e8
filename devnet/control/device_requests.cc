/*
 * Both handlers run the same course: parse the body, have BoundNode tie the node key to the
 * sending machine, then write to the store and reply. Each failure replies and returns at once, so
 * a request gets one reply. set-dns adds checks of type, size and name, and may forward the record
 * before storing it.
 */
#include "devnet/control/device_requests.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string_view>

#include "base/sprintf.h"
#include "corvcfg/messages.h"
#include "devnet/control/noise_reply.h"
#include "types/wire/codec.h"

namespace halvern::devcontrol {
namespace {

// What set-dns takes: the DNS-01 challenge of a certificate, whose record a
// certificate authority reads.
constexpr std::string_view kACMEChallengeLabel = "_acme-challenge.";
// One TXT string.
constexpr size_t kMaxTXTValue = 255;
// Records a node may hold; its own names are few (the challenge of its
// certificate domain, of each earlier one).
constexpr size_t kMaxDNSRecordsPerNode = 4;

// The name in the form the store keeps: lower case, no final dot.
std::string CanonicalDNSName(std::string_view name) {
  // Removes one final dot at most: "_ACME-Challenge.Host.Example." becomes
  // "_acme-challenge.host.example".
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  // Taken as unsigned char because tolower is undefined for negative values other than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

void DeviceRequests::HandleSetDNS(const key::MachinePublic& peer, const std::string& body,
                                  std::shared_ptr<http2serve::ResponseWriter> w) {
  corvcfg::SetDNSRequest req;
  if (Error err = wire::Unmarshal(body, &req)) return ReplyError(*w, 400, "bad set-dns request: " + err.Message());
  int status = 0;
  Result<NodeRecord> n = state_.BoundNode(peer, req.NodeKey, &status);
  // BoundNode sets the status along with its error; for 401 a fixed text replaces the error's own.
  if (!n.ok()) return ReplyError(*w, status, status == 401 ? "unknown node key" : n.error().Message());
  if (req.Name.empty() || req.Type.empty()) return ReplyError(*w, 400, "set-dns: name and type are required");
  if (req.Type != "TXT") return ReplyError(*w, 400, "set-dns: only TXT records are accepted");
  if (req.Value.size() > kMaxTXTValue) {
    return ReplyError(*w, 400, Sprintf("set-dns: the value is longer than %d bytes", kMaxTXTValue));
  }
  const std::string name = CanonicalDNSName(req.Name);
  // Both sides are put in the same form, so case or a final dot cannot make a node's own name
  // fail.
  const std::string own = CanonicalDNSName(std::string(kACMEChallengeLabel) + state_.CertDomain(*n));
  if (name != own) {
    return ReplyError(*w, 403, Sprintf("set-dns: %s is not this node's name; it may set only %s", req.Name, own));
  }
  // Forwarding comes first, so when it fails the store keeps what it had. The sink gets the name
  // as the node spelled it.
  if (const auto& sink = state_.opts().txt_sink) {
    if (Error err = sink(req.Name, req.Value)) return ReplyError(*w, 502, "set-dns: forwarding failed");
  }
  Error err = state_.store().SetDNSRecord(
      {.Name = name, .Type = req.Type, .Value = req.Value, .Node = n->ID, .Updated = state_.Now()},
      kMaxDNSRecordsPerNode);
  // The two known refusals are told apart before the general case, which would report them as 500.
  if (Is(err, ErrConflict())) return ReplyError(*w, 403, "set-dns: the record belongs to another node");
  if (Is(err, ErrTooMany())) return ReplyError(*w, 403, "set-dns: " + err.Message());
  if (err) return ReplyError(*w, 500, "store failure");
  ReplyJSON(*w, corvcfg::SetDNSResponse{});
}

void DeviceRequests::HandleSetDeviceAttr(const key::MachinePublic& peer, const std::string& body,
                                         std::shared_ptr<http2serve::ResponseWriter> w) {
  corvcfg::SetDeviceAttributesRequest req;
  if (Error err = wire::Unmarshal(body, &req)) {
    return ReplyError(*w, 400, "bad set-device-attr request: " + err.Message());
  }
  int status = 0;
  Result<NodeRecord> n = state_.BoundNode(peer, req.NodeKey, &status);
  if (!n.ok()) return ReplyError(*w, status, status == 401 ? "unknown node key" : n.error().Message());
  std::map<std::string, std::optional<std::string>> changes;
  if (req.Update) {
    for (const auto& [k, v] : *req.Update) {
      // Values are kept as JSON text, so the string "null", 6 characters with its quotes, is not
      // taken for a bare null. {"a":null,"b":"x"} gives a no value and b the 3 characters "x".
      const std::string raw = *wire::Marshal(v);
      if (raw == "null") {
        changes[k] = std::nullopt;
      } else {
        changes[k] = raw;
      }
    }
  }
  // A request without Update reaches this with an empty map and still gets 200 if the store
  // accepts it.
  if (Error err = state_.store().SetDeviceAttrs(n->ID, changes)) return ReplyError(*w, 500, "store failure");
  Reply(*w, 200, "", "");
}

}  // namespace halvern::devcontrol
