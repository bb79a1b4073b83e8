/*
 * Keeps the tunnels at the service API, the listeners in the engine and the copies held here in
 * step. Each operation is a chain of Pending steps: the API's answer decides what the engine is
 * asked, and the engine's reply passes through parseOpenResult. The token of an opened listener is
 * stored under its tunnel's id, because closing the listener later takes that token. Every step is
 * bound to guard(), an object this service owns and which dies with it. Screens learn of changes
 * through notify(), also reached by setLoading().
 */
#include "app/services/public_access_service.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "app/util/json_strict.h"
#include "app/util/logger.h"
#include "app/util/with_timeout.h"

namespace velmora::services {
namespace {

using halvern::Result;
using util::Log;
using util::Pending;
using util::Unit;

const char* ErrorName(PublicAccessError e) {
  switch (e) {
    case PublicAccessError::velmoraOffline: return "velmoraOffline";
    case PublicAccessError::listenerFailed: return "listenerFailed";
    case PublicAccessError::tunnelLimitReached: return "tunnelLimitReached";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // checks enum coverage can point at a newly added name.
  return "listenerFailed";
}

// Wraps the refusal as a halvern::Error so that it travels through Result and Pending like other
// failures; a caller gets the type back with halvern::As.
halvern::Error Refused(PublicAccessError e, std::string detail) {
  return halvern::MakeError<PublicAccessException>(e, std::move(detail));
}

// The refusal of an engine that answered: "tunnel not running" is the
// engine being down.
halvern::Error RefusedBy(const OpenResult& r) {
  // An unreadable reply carries no error text, so its detail is empty and its kind listenerFailed.
  // The engine's wording is matched exactly: "port busy" is listenerFailed too, with that text as
  // detail.
  const std::string detail = r.error.value_or("");
  return Refused(detail == "tunnel not running" ? PublicAccessError::velmoraOffline : PublicAccessError::listenerFailed,
                 detail);
}

}  // namespace

std::string PublicAccessException::Message() const {
  return std::string("PublicAccessException(PublicAccessError.") + ErrorName(error) + "): " + detail;
}

OpenResult parseOpenResult(std::string_view raw) {
  const Result<util::Json> parsed = util::ParseJson(raw);
  if (!parsed.ok() || !parsed->is_object()) return {};
  const util::Json& j = *parsed;
  // Two layers of optional: the outer is empty when the value has the wrong type, the inner when
  // the key is missing or null. {"ok":true,"token":7} empties the outer one, so the whole reply
  // counts as unreadable although "ok" is true.
  const auto text = [&j](const char* key) -> std::optional<std::optional<std::string>> {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return std::nullopt;  // the reply is unreadable
    return std::optional<std::string>(it->get<std::string>());
  };
  const auto token = text("token");
  const auto error = text("error");
  if (!token || !error) return {};
  const auto ok = j.find("ok");
  // Only the boolean true counts, so "ok":"true" falls through to the refusal below. The token may
  // still be absent in an ok result.
  if (ok != j.end() && ok->is_boolean() && ok->get<bool>()) return {true, *token, std::nullopt};
  return {false, std::nullopt, *error};
}

PublicAccessService::PublicAccessService(ApiClient& api, bridge::Halvern& bridge, util::UiClock& clock)
    : api_(api), bridge_(bridge), clock_(clock), alive_(std::make_unique<QObject>()) {}

PublicAccessService::~PublicAccessService() = default;

void PublicAccessService::notify() const { NotifyListeners(); }

// Tells the listeners on each call, even when the value stays the same.
void PublicAccessService::setLoading(bool loading) {
  loading_ = loading;
  notify();
}

// The limit runs on clock_, not on wall time directly. When it expires the result is an error that
// reapplyAll recognises as ErrTimedOut.
Pending<std::vector<PublicTunnel>> PublicAccessService::listWithin() {
  return util::WithTimeout(clock_, api_.listMyTunnels(), kListLimit);
}

// Turns the bridge's callback into a Pending; the callback holds its own copy of the completer,
// since it may run after this function has returned. Success here means only that the engine
// answered. The answer can still be a refusal, so callers check both opened.ok() and result.ok.
Pending<PublicAccessService::Opened> PublicAccessService::open(const PublicTunnel& tunnel, int localPort) {
  util::Completer<std::string> raw;
  bridge_.openIngressForward(tunnel.ingressPort, localPort, nullptr,
                             [raw](Result<std::string> r) { raw(std::move(r)); });
  return raw.pending().Then(guard(), [](const Result<std::string>& reply) -> Result<Opened> {
    if (!reply.ok()) return reply.error();
    return Opened{parseOpenResult(*reply), *reply};
  });
}

void PublicAccessService::closeHeld(int64_t tunnelId) {
  const auto held = ingressTokens_.find(tunnelId);
  if (held == ingressTokens_.end()) return;
  // Copied before the erase, which destroys the string in the map. The entry goes at once, without
  // waiting for the engine's answer.
  const std::string token = held->second;
  ingressTokens_.erase(held);
  bridge_.closeIngressForward(token, nullptr, [](const Result<std::string>&) {});
}

// Matches by id and adds nothing when the id is not in the list.
void PublicAccessService::replace(const PublicTunnel& tunnel) {
  std::vector<PublicTunnel> next = tunnels_;
  for (PublicTunnel& t : next) {
    if (t.id == tunnel.id) t = tunnel;
  }
  tunnels_ = std::move(next);
}

Pending<Unit> PublicAccessService::refresh() {
  setLoading(true);
  return listWithin().Then(guard(), [this](const Result<std::vector<PublicTunnel>>& listed) {
    // A failed listing leaves the old list in place, and as the step returns no error the caller
    // sees success.
    if (listed.ok()) tunnels_ = *listed;
    setLoading(false);
    notify();
  });
}

Pending<PublicTunnel> PublicAccessService::createTunnel(int localPort, const std::string& subdomain) {
  // Counts the held list and comes before setLoading, so a refusal makes no request and no
  // notification. With 14 tunnels held the call goes on; with 15 it stops here.
  if (tunnels_.size() >= kMaxTunnels) {
    return Pending<PublicTunnel>::Ready(Refused(PublicAccessError::tunnelLimitReached, ""));
  }
  setLoading(true);
  // Every way out ends the busy state and tells the listeners.
  auto finish = [this](Result<PublicTunnel> r) {
    notify();
    setLoading(false);
    return r;
  };
  // The service goes first because the engine needs the ingress port it assigns.
  return api_.createMyTunnel(localPort, subdomain)
      .Then(guard(), [this, localPort, finish](const Result<PublicTunnel>& created) -> Pending<PublicTunnel> {
        if (!created.ok()) return Pending<PublicTunnel>::Ready(finish(created.error()));
        const PublicTunnel tunnel = *created;
        return open(tunnel, localPort)
            .Then(guard(), [this, tunnel, finish](const Result<Opened>& opened) -> Pending<PublicTunnel> {
              if (opened.ok() && opened->result.ok) {
                if (opened->result.token) ingressTokens_[tunnel.id] = *opened->result.token;
                std::vector<PublicTunnel> next = tunnels_;
                next.push_back(tunnel);
                tunnels_ = std::move(next);
                return Pending<PublicTunnel>::Ready(finish(tunnel));
              }
              // From here on the tunnel has no listener. The log tells apart a failed call, a
              // refusal with a text, and a reply without one, for which the raw reply is all there
              // is to show.
              if (!opened.ok()) {
                Log().Warning("[public-access] openIngressForward failed for " + tunnel.subdomain + ": " +
                              opened.error().Message());
              } else if (opened->result.error) {
                Log().Warning("[public-access] openIngressForward refused for " + tunnel.subdomain + ": " +
                              *opened->result.error);
              } else {
                Log().Warning("[public-access] openIngressForward returned unparseable response for " +
                              tunnel.subdomain + ": " + opened->raw);
              }
              // No listener: the tunnel must not stay at the service.
              const halvern::Error why = opened.ok() ? RefusedBy(opened->result)
                                                     : Refused(PublicAccessError::listenerFailed, opened.error().Message());
              // The outcome of the deletion is ignored: the caller is told why the listener did
              // not open, not how the clean-up went.
              return api_.deleteMyTunnel(tunnel.id).Then(guard(), [why, finish](const Result<Unit>&) {
                return finish(why);
              });
            });
      });
}

Pending<Unit> PublicAccessService::deleteTunnel(const PublicTunnel& tunnel) {
  setLoading(true);
  closeHeld(tunnel.id);
  // Copied because the argument may refer to an element of tunnels_, which can be replaced before
  // the reply arrives.
  const int64_t id = tunnel.id;
  return api_.deleteMyTunnel(id).Then(guard(), [this, id](const Result<Unit>& deleted) {
    if (deleted.ok()) {
      std::vector<PublicTunnel> next;
      std::copy_if(tunnels_.begin(), tunnels_.end(), std::back_inserter(next),
                   [id](const PublicTunnel& t) { return t.id != id; });
      tunnels_ = std::move(next);
    }
    notify();
    setLoading(false);
    return deleted;
  });
}

Pending<Unit> PublicAccessService::toggleEnabled(const PublicTunnel& tunnel, bool enabled) {
  return api_.updateMyTunnel(tunnel.id, enabled)
      .Then(guard(), [this, enabled](const Result<PublicTunnel>& updated) -> Pending<Unit> {
        if (!updated.ok()) {
          // The list is unchanged, but listeners are told so that a screen can read the held state
          // again.
          notify();
          return Pending<Unit>::Ready(updated.error());
        }
        const PublicTunnel t = *updated;
        replace(t);
        notify();
        if (!enabled) {
          closeHeld(t.id);
          return Pending<Unit>::Ready(Unit());
        }
        // A held token stands for an open listener, so switching on an already open tunnel does
        // not ask the engine twice.
        if (ingressTokens_.contains(t.id)) return Pending<Unit>::Ready(Unit());
        return open(t, t.localPort).Then(guard(), [this, id = t.id](const Result<Opened>& opened) -> Result<Unit> {
          // The flag stays on at the service and in the list when opening fails; only the caller
          // hears of it.
          if (!opened.ok()) return Refused(PublicAccessError::listenerFailed, opened.error().Message());
          if (!opened->result.ok) return RefusedBy(opened->result);
          if (opened->result.token) ingressTokens_[id] = *opened->result.token;
          return Unit();
        });
      });
}

Pending<Unit> PublicAccessService::reapplyAll() {
  return listWithin()
      .Then(guard(),
            [this](const Result<std::vector<PublicTunnel>>& listed) -> Pending<Unit> {
              if (listed.ok()) {
                tunnels_ = *listed;
                Log().Info("[public-access reapply] listMyTunnels ok, count=" + std::to_string(tunnels_.size()));
              } else if (halvern::Is(listed.error(), util::ErrTimedOut())) {
                Log().Warning("[public-access reapply] listMyTunnels timed out (3s) \u2014 falling back to cached _tunnels (" +
                              std::to_string(tunnels_.size()) + " entries): listMyTunnels exceeded 3s");
              } else {
                Log().Warning("[public-access reapply] listMyTunnels failed: " + listed.error().Message() +
                              " \u2014 falling back to cached _tunnels (" + std::to_string(tunnels_.size()) +
                              " entries)");
              }
              // The engine restarted: listeners of before are gone with it.
              ingressTokens_.clear();
              // Opens the listeners one after another: each step waits for the one before and
              // ignores its result, so a refusal for the first tunnel does not keep the second
              // from being tried. Steps capture their own tunnel, as tunnels_ may have been
              // replaced by the time they run.
              Pending<Unit> chain = Pending<Unit>::Ready(Unit());
              for (const PublicTunnel& t : std::vector<PublicTunnel>(tunnels_)) {
                chain = chain.Then(guard(), [this, t](const Result<Unit>&) -> Pending<Unit> {
                  if (!t.enabled) {
                    Log().Info("[public-access reapply] " + t.subdomain + " is disabled \u2014 no listener");
                    return Pending<Unit>::Ready(Unit());
                  }
                  Log().Info("[public-access reapply] " + t.subdomain + " \u2014 opening qvnet listener ingress_port=" +
                             std::to_string(t.ingressPort) + " \u2192 127.0.0.1:" + std::to_string(t.localPort));
                  return open(t, t.localPort).Then(guard(), [this, t](const Result<Opened>& opened) {
                    if (!opened.ok()) {
                      Log().Warning("[public-access reapply] " + t.subdomain +
                                    " openIngressForward threw: " + opened.error().Message());
                    } else if (opened->result.ok && opened->result.token) {
                      ingressTokens_[t.id] = *opened->result.token;
                      Log().Info("[public-access reapply] " + t.subdomain + " reopened, token=" + *opened->result.token);
                    } else {
                      // An ok reply without a token lands here as well; it has no error text, so
                      // the raw reply is logged.
                      Log().Warning("[public-access reapply] " + t.subdomain +
                                    " bridge refused: " + opened->result.error.value_or(opened->raw));
                    }
                  });
                });
              }
              return chain;
            })
      .Then(guard(), [this](const Result<Unit>&) {
        // Disabled tunnels count in the second number: one enabled and one disabled tunnel give
        // 1/2 when all went well.
        Log().Info("[public-access reapply] done, open listeners=" + std::to_string(ingressTokens_.size()) + "/" +
                   std::to_string(tunnels_.size()));
      });
}

}  // namespace velmora::services
