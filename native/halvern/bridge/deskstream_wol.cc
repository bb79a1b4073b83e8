/*
 * Wakes a sleeping machine by asking other devices of the same user to send the Wake-on-LAN packet
 * for its MAC address. `WakePeer` picks the helpers from the server's status and the bridge's peer
 * map, then calls them all in parallel through the mesh connection. Each call ends in one outcome
 * on a shared channel, and these are folded into one JSON answer that lists who sent and who
 * failed. Errors travel inside that answer, so callers always get a string.
 */
#include "halvern/bridge/deskstream_wol.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/sprintf.h"
#include "feature/wakeonlan/wakeonlan.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_internal.h"
#include "halvern/bridge/mesh_server.h"
#include "ipn/ipnstate/ipnstate.h"
#include "net/httpapi/httpapi.h"
#include "net/httpclient/message.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "types/wire/record.h"

namespace halvern::bridge {

constexpr auto kWolFailureFields = wire::Fields(HV_WIRE_FIELD(wolFailure, name), HV_WIRE_FIELD(wolFailure, error));
HV_WIRE_DEFINE(wolFailure, kWolFailureFields)

constexpr auto kWakeResultFields =
    wire::Fields(HV_WIRE_FIELD(wakeResult, ok), HV_WIRE_FIELD(wakeResult, failed), HV_WIRE_FIELD(wakeResult, tried),
                 HV_WIRE_FIELD(wakeResult, error, wire::kOmitEmpty));
HV_WIRE_DEFINE(wakeResult, kWakeResultFields)

namespace {

// What a helper's peer API answers.
struct wolPeerAnswer {
  // Either list may be absent, so each is tested before it is dereferenced.
  wire::List<std::string> SentTo;
  wire::List<std::string> Errors;
};
constexpr auto kWolPeerAnswerFields =
    wire::Fields(HV_WIRE_FIELD(wolPeerAnswer, SentTo), HV_WIRE_FIELD(wolPeerAnswer, Errors));
HV_WIRE_DEFINE(wolPeerAnswer, kWolPeerAnswerFields)

constexpr size_t kWolAnswerLimit = 64 * 1024;
constexpr size_t kWolIdleConns = 100;
constexpr Duration kWolIdleTimeout = std::chrono::seconds(90);

// The separator depends on whether `out` is still empty, not on the position. With "; " the parts
// "a" and "b" give "a; b", while an empty first part leaves no separator behind.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

}  // namespace

// Port 0 means that no peer API service was found for the device, and an empty address that it has
// no IPv4 one. Either way there is nothing to call.
bool wolHelperEligible(const wolCandidate& c) {
  return c.online && c.sameUser && !c.tagged && !c.ipv4.empty() && c.port != 0;
}

std::string wolURL(std::string_view ipv4, uint16_t port, std::string_view mac) {
  // An address containing colons needs brackets, or its last group would read as the port.
  // `WakePeer` itself passes only IPv4 addresses.
  const std::string host = ipv4.find(':') != std::string_view::npos ? "[" + std::string(ipv4) + "]" : std::string(ipv4);
  return Sprintf("http://%s:%d/v0/wol?mac=%s", host, port, httpapi::QueryEscape(mac));
}

wolOutcome callWolHelper(httpclient::Transport& t, const std::string& name, const std::string& ipv4, uint16_t port,
                         const std::string& mac) {
  wolOutcome out{.name = name};
  // The timeout covers reading the body as well as the request. Cancelling is therefore left until
  // the body is read, and both ways out after this point must do it.
  std::pair<Context, CancelFunc> ctx = WithTimeout(Background(), kWolHelperTimeout);
  Result<httpclient::Request> req = httpclient::NewRequest(ctx.first, "POST", wolURL(ipv4, port, mac));
  // A request that could not be built takes the same path as a failed round trip.
  Result<httpclient::Response> res = req.ok() ? t.RoundTrip(std::move(*req)) : req.error();
  if (!res.ok()) {
    ctx.second();
    out.err = res.error();
    return out;
  }
  // The body is read only for status 200, and at most 64 KiB of it, so a helper cannot make the
  // bridge buffer an endless answer.
  Result<std::string> body = res->status_code == 200 ? httpclient::ReadAll(*res->body, kWolAnswerLimit)
                                                     : Result<std::string>(std::string());
  (void)res->body->Close();
  ctx.second();
  if (res->status_code != 200) {
    out.err = Errorf("helper returned %s", res->status);
    return out;
  }
  wolPeerAnswer answer;
  Error err = body.ok() ? wire::Unmarshal(*body, &answer) : body.error();
  if (err) {
    out.err = err;
  } else if (answer.Errors && !answer.Errors->empty()) {
    out.err = Error::New(joined(*answer.Errors, "; "));
  } else if (answer.SentTo) {
    out.sent = *answer.SentTo;
  }
  return out;
}

std::string marshalWake(const wakeResult& r) { return wire::Marshal(r).value_or("{}"); }

// Leaves the two lists unset, unlike the answer for no helpers, which sets them to empty lists.
std::string wakeFailure(std::string_view error) { return marshalWake(wakeResult{.error = std::string(error)}); }

std::string Bridge::WakePeer(const std::string& mac) {
  // Checked first, so a mistyped address costs no status query and reaches no helper.
  if (!wakeonlan::ParseMAC(mac).ok()) return wakeFailure("invalid MAC address");
  std::shared_ptr<MeshServer> srv;
  {
    MutexLock l(mu_);
    // The copy keeps the server alive for the dials below even if the bridge disconnects
    // meanwhile.
    if (run_) srv = run_->srv;
  }
  if (!srv) return wakeFailure("not connected");
  Result<ipnstate::Status> st = srv->Status(Background());
  if (!st.ok()) return wakeFailure("status unavailable");

  const int64_t self_user = st->Self ? st->Self->UserID.value() : 0;
  std::vector<wolCandidate> helpers;
  if (st->Peer) {
    for (const auto& [key, ps] : *st->Peer) {
      if (!ps) continue;
      wolCandidate c{.online = ps->Online, .sameUser = self_user == 0 || self_user == ps->UserID.value()};
      if (ps->CorvaneIPs) {
        for (const netip::Addr& a : *ps->CorvaneIPs) {
          if (a.Is4()) c.ipv4 = a.String();
        }
      }
      {
        // Locked for each peer in turn. The iterator and the host info view are used only inside
        // this block, because the map may change once the lock is released. A peer not in the map
        // keeps port 0 and so drops out.
        MutexLock l(mu_);
        if (netmap_peers_) {
          if (auto it = netmap_peers_->find(ps->ID.str()); it != netmap_peers_->end() && it->second.Valid()) {
            c.tagged = it->second.IsTagged();
            const corvcfg::HostinfoView& hi = it->second->Hostinfo;
            if (hi.Valid() && hi->Services) {
              for (const corvcfg::Service& svc : *hi->Services) {
                if (svc.Proto.str() == kWolPeerAPIService) {
                  c.port = svc.Port;
                  break;
                }
              }
            }
          }
        }
      }
      // Has to come before the move into `helpers`, so that results can name the device.
      c.name = ps->HostName.empty() ? c.ipv4 : ps->HostName;
      if (wolHelperEligible(c)) helpers.push_back(std::move(c));
    }
  }
  if (helpers.empty()) {
    return marshalWake(wakeResult{.ok = std::vector<std::string>{},
                                  .failed = std::vector<wolFailure>{},
                                  .error = "no online device on your account to relay the wake packet"});
  }

  auto transport = std::make_shared<httpclient::Transport>();
  // Dials go through the mesh server instead of the system's network. The captured pointer keeps
  // the server alive as long as the transport.
  transport->dial_context = [srv](const Context& ctx, std::string_view network, std::string_view addr) {
    return srv->Dial(ctx, network, addr);
  };
  transport->max_idle_conns = kWolIdleConns;
  transport->idle_conn_timeout = kWolIdleTimeout;
  transport->force_attempt_http2 = true;

  // There is room for one outcome per helper and each helper delivers exactly one, so `TrySend`
  // always finds space. A lost outcome would leave the receive loop below waiting forever.
  Chan<wolOutcome> outcomes(helpers.size());
  TaskGroup tasks;
  for (const wolCandidate& h : helpers) {
    Error err = tasks.TryGo("desk-wol", [transport, outcomes, h, mac] {
      (void)outcomes.TrySend(callWolHelper(*transport, h.name, h.ipv4, h.port, mac));
    });
    // A task that could not start still delivers an outcome, which keeps the count right.
    if (err) (void)outcomes.TrySend(wolOutcome{.name = h.name, .err = err});
  }
  wakeResult r{.ok = std::vector<std::string>{}, .failed = std::vector<wolFailure>{},
               .tried = static_cast<int64_t>(helpers.size())};
  for (size_t i = 0; i < helpers.size(); ++i) {
    // Outcomes come in the order the helpers finish, so the order of the lists can differ from
    // call to call. Since the calls run side by side, the wait is about one helper timeout at
    // worst, not one per helper.
    wolOutcome o = outcomes.Recv();
    if (o.err) {
      r.failed->push_back({.name = o.name, .error = o.err.Message()});
    } else if (!o.sent.empty()) {
      r.ok->push_back(o.name);
    } else {
      r.failed->push_back({.name = o.name, .error = "no interface could send"});
    }
  }
  tasks.Wait();
  return marshalWake(r);
}

}  // namespace halvern::bridge
