/*
 * Sorts each registration request into the first case that fits: logout, a key already registered,
 * an auth key, rotation, auto-approval, then interactive login. The cases that make a node fill
 * one NodeRegistration, which a shared closure writes and turns into the answer. An interactive
 * login takes two requests: the first gets a login URL, the second brings that URL back and is
 * parked until an approval runs it again from the start. Parked requests and the closed flag are
 * shared under mu_, which is released before a request is run again. Node changes are written
 * first and reach the fan-out only when the write succeeded.
 */
#include "devnet/control/registrar.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "base/sprintf.h"
#include "devnet/control/noise_reply.h"
#include "devnet/control/qka_server.h"
#include "devnet/control/request_bodies.h"
#include "types/wire/codec.h"

namespace halvern::devcontrol {
namespace {

constexpr Duration kLoginTTL = 1 * kHour;
// Pending logins a machine holds; a new one drops its oldest.
constexpr size_t kMaxLoginsPerMachine = 4;

}  // namespace

// A parked request with what it takes to run it again or answer it. An approval, the timer and
// Close can all reach the same one; each exchanges `answered` first and replies only if it read
// false, so w gets one answer.
struct Registrar::Followup {
  std::shared_ptr<http2serve::ResponseWriter> w;
  corvcfg::RegisterRequest req;
  key::MachinePublic peer;
  // Sent back as AuthURL when the wait runs out, so that the client can come back with the same
  // login.
  std::string url;
  std::shared_ptr<qvtime::TimerController> timer;
  std::atomic<bool> answered{false};
};

Registrar::Registrar(ServerState& state, MapFanout& fanout)
    : state_(state), opts_(state.opts()), store_(state.store()), fanout_(fanout) {
  // Without a positive timeout no timer is armed and reap_timer_ stays null, which Close allows
  // for. A timeout of 3 s is checked every 3 s, one of 30 min every 10 s.
  if (opts_.ephemeral_timeout > Duration{}) {
    state_.ArmTimer(reap_timer_, std::min<Duration>(opts_.ephemeral_timeout, 10 * kSecond),
                    [this] { ReapEphemeral(); });
  }
}

void Registrar::Close() {
  if (reap_timer_) reap_timer_->Stop();
  std::vector<std::shared_ptr<Followup>> followups;
  {
    // closed_ is set in the same critical section that empties the map: a request parked later
    // sees the flag and gets its 503 from ParkFollowup, so none is left in the map without an
    // answer.
    MutexLock lk(mu_);
    closed_ = true;
    for (auto& [k, f] : followups_) followups.push_back(f);
    followups_.clear();
  }
  for (auto& f : followups) {
    f->timer->Stop();
    if (!f->answered.exchange(true)) ReplyError(*f->w, 503, "server closing");
  }
}

Result<corvcfg::RegisterResponse> Registrar::Accepted(const NodeRecord& n) {
  HV_ASSIGN_OR_RETURN(UserRecord u, store_.UserByID(n.User));
  corvcfg::RegisterResponse r;
  r.User = {.ID = u.ID, .DisplayName = u.DisplayName, .ProfilePicURL = u.ProfilePicURL, .Created = u.Created};
  // The login takes the user's number as its own: user 7 gets login 7.
  r.Login = {.ID = corvcfg::LoginID(u.ID.value()), .Provider = "devnet", .LoginName = u.LoginName,
             .DisplayName = u.DisplayName, .ProfilePicURL = u.ProfilePicURL};
  r.MachineAuthorized = n.MachineAuthorized;
  return r;
}

void Registrar::HandleRegister(const key::MachinePublic& peer, const std::string& body,
                               std::shared_ptr<http2serve::ResponseWriter> w, const std::string& fields) {
  // The script's fields are laid over the finished answer, so they win over what was computed.
  // Replies made through ReplyError do not carry them.
  auto reply = [&](corvcfg::RegisterResponse r) {
    if (!fields.empty()) (void)wire::Unmarshal(fields, &r);
    ReplyJSON(*w, r);
  };
  Result<corvcfg::RegisterRequest> parsed = ParseRegisterBody(body);
  if (!parsed.ok()) return ReplyError(*w, 400, parsed.error().Message());
  const corvcfg::RegisterRequest& req = *parsed;
  const Time now = state_.Now();

  Result<NodeRecord> by_key = store_.NodeByNodeKey(req.NodeKey);
  if (by_key.ok() && by_key->Machine != peer) return ReplyError(*w, 403, "node key belongs to another machine");
  // Not found is the normal case of a new key. Any other store error ends the request here, as
  // going on would treat a node that may exist as new.
  if (!by_key.ok() && !Is(by_key.error(), ErrNotFound())) return ReplyError(*w, 500, "store failure");
  std::optional<NodeRecord> old;
  // An old key that is not found is no error: `old` stays empty and the request goes on as a fresh
  // registration.
  if (!req.OldNodeKey.IsZero()) {
    Result<NodeRecord> o = store_.NodeByNodeKey(req.OldNodeKey);
    if (o.ok() && o->Machine != peer) return ReplyError(*w, 403, "old node key belongs to another machine");
    if (o.ok()) old = *o;
  }

  // Logout: an expiry in the past.
  if (!req.Expiry.IsZero() && req.Expiry.Before(now)) {
    // An ephemeral node is deleted at logout, another one stays with its key expired. A key the
    // store does not know gets the same empty answer, so a repeated logout does no harm.
    if (by_key.ok()) {
      if (by_key->Ephemeral) {
        if (!state_.view().WriteDeletion(by_key->ID)) fanout_.NodeRemoved(by_key->ID);
      } else if (state_.view().WriteNode(by_key->ID, [&](NodeRecord& n) { n.KeyExpiry = req.Expiry; }).ok()) {
        fanout_.NodeChanged(by_key->ID, true);
      }
    }
    return reply(corvcfg::RegisterResponse{});
  }

  // A key this machine registered already.
  if (by_key.ok() && !by_key->User.IsZero()) {
    corvcfg::RegisterResponse r;
    if (KeyExpired(*by_key, now)) {
      r.NodeKeyExpired = true;
      return reply(r);
    }
    // A client can bring its expiry forward but not push it back: with a stored expiry of 18:00, a
    // request for 17:00 is written and one for 19:00 changes nothing. A zero stored expiry means
    // none is set, so any requested time is taken.
    if (!req.Expiry.IsZero() && (by_key->KeyExpiry.IsZero() || req.Expiry.Before(by_key->KeyExpiry))) {
      if (state_.view().WriteNode(by_key->ID, [&](NodeRecord& n) { n.KeyExpiry = req.Expiry; }).ok()) {
        fanout_.NodeChanged(by_key->ID, true);
      }
      by_key->KeyExpiry = req.Expiry;
    }
    Result<corvcfg::RegisterResponse> a = Accepted(*by_key);
    if (!a.ok()) return ReplyError(*w, 500, "store failure");
    return reply(*a);
  }

  // Checked for keys about to be written, rotated ones included; a key with an owner was answered
  // above. A refusal leaves before any login or node is created.
  if (Error err = QKACheckRegistration(req.NodeKey, req.NodeKeySignature)) return ReplyError(*w, 400, err.Message());
  NodeRegistration reg;
  reg.Machine = peer;
  reg.NodeKey = req.NodeKey;
  if (req.Hostinfo) reg.Hostinfo = *req.Hostinfo;
  // A requested expiry is not in the past here, since the logout case took those.
  reg.KeyExpiry = !req.Expiry.IsZero() ? req.Expiry : now.Add(opts_.key_lifetime);
  reg.Ephemeral = req.Ephemeral;
  reg.KeySignature = req.NodeKeySignature;
  reg.Cap = req.Version;

  // Writes the registration and answers it. A key conflict is an HTTP 403, while a bad, used or
  // expired auth key travels in the Error field of a normal answer, where the client reads it as
  // the outcome of its registration. Peers hear of the node before the client gets its reply.
  auto finish = [&](const NodeRegistration& r) {
    Result<NodeRecord> n = state_.view().WriteRegistration(r, now);
    if (!n.ok()) {
      if (Is(n.error(), ErrConflict())) return ReplyError(*w, 403, "node key belongs to another machine");
      corvcfg::RegisterResponse resp;
      if (Is(n.error(), ErrAuthKeyInvalid()) || Is(n.error(), ErrAuthKeyUsed()) || Is(n.error(), ErrAuthKeyExpired())) {
        resp.Error = n.error().Message();
        return reply(resp);
      }
      return ReplyError(*w, 500, "store failure");
    }
    fanout_.NodeChanged(n->ID, true);
    Result<corvcfg::RegisterResponse> a = Accepted(*n);
    if (!a.ok()) return ReplyError(*w, 500, "store failure");
    reply(*a);
  };

  // Rotation: the node of the old key carries on under the new one.
  const bool rotation = old && !old->User.IsZero() && !KeyExpired(*old, now);
  if (req.Auth && !req.Auth->AuthKey.empty()) {
    // Clients send the key they joined with on every registration: a spent
    // single-use key must not stop the node it made from rotating.
    if (!rotation || store_.CheckAuthKey(req.Auth->AuthKey, now).ok()) {
      // User and MachineAuthorized stay unset on this path; only the auth key is handed to the
      // write.
      reg.AuthKey = req.Auth->AuthKey;
      return finish(reg);
    }
  }
  if (rotation) {
    // Owner and authorization come from the old node, so rotation needs no new approval. A node
    // that was ephemeral stays so even if the request leaves the flag out.
    reg.User = old->User;
    reg.MachineAuthorized = old->MachineAuthorized;
    reg.Ephemeral = reg.Ephemeral || old->Ephemeral;
    return finish(reg);
  }
  if (!opts_.auto_approve_user.empty()) {
    Result<UserRecord> u = store_.GetOrCreateUser(opts_.auto_approve_user, now);
    if (!u.ok()) return ReplyError(*w, 500, "store failure");
    reg.User = u->ID;
    reg.MachineAuthorized = !opts_.require_machine_auth;
    return finish(reg);
  }

  // The token is whatever follows this prefix. The login URL below is built from the same prefix,
  // so a follow-up that brings it back unchanged yields its token again.
  const std::string prefix = opts_.public_url + "/login/";
  if (!req.Followup.empty()) {
    if (!req.Followup.starts_with(prefix)) return ReplyError(*w, 400, "bad follow-up URL");
    Result<LoginRecord> login = store_.LoginByToken(req.Followup.substr(prefix.size()), now);
    // A login belongs to the machine and node key that asked for it. A mismatch gets the same
    // answer as an expired token, and the client has to start a new login.
    if (!login.ok() || login->Machine != peer || login->NodeKey != req.NodeKey) {
      corvcfg::RegisterResponse resp;
      resp.Error = "login expired or unknown; log in again";
      return reply(resp);
    }
    // The login is removed before the registration is written, as an approval is meant for one
    // registration.
    if (!login->ApprovedUser.IsZero()) {
      reg.User = login->ApprovedUser;
      reg.MachineAuthorized = !opts_.require_machine_auth;
      (void)store_.DeleteLogin(login->ID);
      return finish(reg);
    }
    // `reply` and `finish` hold w by reference, so neither may be called after this move.
    return ParkFollowup(peer, req, std::move(w));
  }
  Result<NewLogin> login = store_.CreateLogin(peer, req.NodeKey, now, kLoginTTL, kMaxLoginsPerMachine);
  if (!login.ok()) return ReplyError(*w, 500, "store failure");
  corvcfg::RegisterResponse resp;
  resp.AuthURL = prefix + login->Token;
  reply(resp);
}

// Takes the requests parked under a node key out of the map, then runs them again without the
// lock, since HandleRegister may lock mu_ itself to park. When two wait for one key, the first
// registers the node and the second is answered as a key already registered.
void Registrar::AnswerFollowups(const key::NodePublic& node_key) {
  std::vector<std::shared_ptr<Followup>> ready;
  {
    MutexLock lk(mu_);
    auto [b, e] = followups_.equal_range(node_key);
    for (auto it = b; it != e; ++it) ready.push_back(it->second);
    followups_.erase(b, e);
  }
  for (auto& f : ready) {
    f->timer->Stop();
    // The timer may have fired between the erase and the Stop; its answer stands and the request
    // is not run again.
    if (f->answered.exchange(true)) continue;
    // The registration runs again; the login is approved by now.
    HandleRegister(f->peer, *wire::Marshal(f->req), f->w);
  }
}

void Registrar::ParkFollowup(const key::MachinePublic& peer, const corvcfg::RegisterRequest& req,
                             std::shared_ptr<http2serve::ResponseWriter> w) {
  // Held until the login is approved or the wait is over; no task waits.
  auto f = std::make_shared<Followup>();
  f->w = w;
  f->req = req;
  f->peer = peer;
  f->url = req.Followup;
  // The follow-up owns its timer, so a strong reference in the callback would make a cycle and
  // keep both alive. With a weak one, a timer that fires after the follow-up is gone does nothing.
  std::weak_ptr<Followup> weak = f;
  f->timer = state_.clock().AfterFunc(opts_.followup_wait, state_.Guarded([this, weak] {
    std::shared_ptr<Followup> f = weak.lock();
    if (!f || f->answered.exchange(true)) return;
    {
      MutexLock lk(mu_);
      // Searched by pointer, not by key, because other requests can be parked under the same node
      // key.
      for (auto it = followups_.begin(); it != followups_.end(); ++it) {
        if (it->second == f) {
          followups_.erase(it);
          break;
        }
      }
    }
    corvcfg::RegisterResponse resp;
    resp.AuthURL = f->url;
    ReplyJSON(*f->w, resp);
  }));
  // The timer exists before the follow-up can be found and stopped.
  {
    MutexLock lk(mu_);
    // Checked under the lock that Close takes, so a request is either in the map when Close
    // empties it or refused here.
    if (closed_ || state_.Closed()) {
      f->timer->Stop();
      if (!f->answered.exchange(true)) ReplyError(*w, 503, "server closing");
      return;
    }
    followups_.emplace(req.NodeKey, f);
  }
}

Error Registrar::QKACheckRegistration(const key::NodePublic& node_key, const std::vector<uint8_t>& sig) {
  if (Error err = state_.qka().CheckSignature(node_key, sig)) {
    return Errorf("network lock refused the node-key signature: %v", err);
  }
  return Error();
}

std::pair<int, std::string> Registrar::LoginPage(const std::string& token) {
  Result<LoginRecord> login = store_.LoginByToken(token, state_.Now());
  if (!login.ok()) return {404, "unknown or expired login\n"};
  if (!login->ApprovedUser.IsZero()) return {200, "<html><body><p>This login is approved.</p></body></html>\n"};
  // The form has no action, so the browser posts it to the page's own URL, which carries the
  // token.
  return {200,
          "<html><body><h1>devnet-control login</h1>\n"
          "<p>Node key " + login->NodeKey.ShortString() + " asks to join.</p>\n"
          "<form method=\"POST\"><label>Login name <input name=\"user\" value=\"user@devnet\"></label>\n"
          "<button type=\"submit\">Approve</button></form></body></html>\n"};
}

std::pair<int, std::string> Registrar::ApproveLoginToken(const std::string& token, const std::string& user) {
  if (user.empty()) return {400, "no user\n"};
  Result<LoginRecord> login = store_.LoginByToken(token, state_.Now());
  if (!login.ok()) return {404, "unknown or expired login\n"};
  if (Error err = ApproveLogin(login->ID, user)) return {500, "approval failed\n"};
  return {200, "<html><body><p>Approved.</p></body></html>\n"};
}

Error Registrar::ApproveLogin(int64_t login_id, const std::string& user) {
  const Time now = state_.Now();
  HV_ASSIGN_OR_RETURN(UserRecord u, store_.GetOrCreateUser(user, now));
  // The approval must be stored before the parked requests run again; otherwise they would find
  // the login still open and park once more.
  HV_ASSIGN_OR_RETURN(LoginRecord login, store_.ApproveLogin(login_id, u.ID, now));
  AnswerFollowups(login.NodeKey);
  return Error();
}

Result<NewAuthKey> Registrar::CreateAuthKey(const std::string& user, AuthKeyOptions opts) {
  HV_ASSIGN_OR_RETURN(UserRecord u, store_.GetOrCreateUser(user, state_.Now()));
  // Overwrites any user the caller put into the options.
  opts.User = u.ID;
  return store_.CreateAuthKey(opts, state_.Now());
}

// Like the other admin changes below, it returns on a failed write before the fan-out is told, so
// peers never hear of a change that was not stored.
Error Registrar::AuthorizeMachine(corvcfg::NodeID id) {
  HV_RETURN_IF_ERROR(state_.view().WriteNode(id, [](NodeRecord& n) { n.MachineAuthorized = true; }).error());
  fanout_.NodeChanged(id, true);
  return Error();
}

Error Registrar::SetOwner(corvcfg::NodeID id, const std::string& user) {
  HV_ASSIGN_OR_RETURN(UserRecord u, store_.GetOrCreateUser(user, state_.Now()));
  HV_RETURN_IF_ERROR(state_.view().WriteNode(id, [&](NodeRecord& n) { n.User = u.ID; }).error());
  fanout_.NodeChanged(id, true);
  return Error();
}

Error Registrar::ApproveRoutes(corvcfg::NodeID id, const std::vector<netip::Prefix>& routes) {
  HV_RETURN_IF_ERROR(state_.view()
                         .WriteNode(id,
                                    [&](NodeRecord& n) {
                                      for (const netip::Prefix& r : routes) {
                                        const netip::Prefix m = r.Masked();
                                        auto& have = n.ApprovedRoutes;
                                        if (std::find(have.begin(), have.end(), m) == have.end()) have.push_back(m);
                                      }
                                    })
                         .error());
  fanout_.NodeChanged(id, true);
  return Error();
}

Error Registrar::ExpireNodeKey(corvcfg::NodeID id) {
  const Time now = state_.Now();
  // The record stays. Once KeyExpired holds for it, HandleRegister answers this key with
  // NodeKeyExpired and no longer accepts it as the old key of a rotation.
  HV_RETURN_IF_ERROR(state_.view().WriteNode(id, [&](NodeRecord& n) { n.KeyExpiry = now; }).error());
  fanout_.NodeChanged(id, true);
  return Error();
}

Error Registrar::SetTags(corvcfg::NodeID id, std::vector<std::string> tags) {
  // Replaces the whole list; an empty one clears the tags.
  HV_RETURN_IF_ERROR(state_.view().WriteNode(id, [&](NodeRecord& n) { n.Tags = tags; }).error());
  fanout_.NodeChanged(id, true);
  return Error();
}

Error Registrar::SetAttributes(corvcfg::NodeID id, corvcfg::NodeCapMap attrs) {
  // Replaces the whole map, so attributes to be kept must be passed again.
  HV_RETURN_IF_ERROR(state_.view().WriteNode(id, [&](NodeRecord& n) { n.Attributes = attrs; }).error());
  fanout_.NodeChanged(id, true);
  return Error();
}

Error Registrar::DeleteNode(corvcfg::NodeID id) {
  HV_RETURN_IF_ERROR(state_.view().WriteDeletion(id));
  fanout_.NodeRemoved(id);
  return Error();
}

void Registrar::ReapEphemeral() {
  const Time now = state_.Now();
  if (Result<std::shared_ptr<const Snapshot>> view = state_.view().View(); view.ok()) {
    // The loop walks an immutable snapshot held by `view`, so deleting nodes on the way does not
    // disturb it.
    for (const auto& np : (*view)->nodes) {
      const NodeRecord& n = *np;
      if (!n.Ephemeral || fanout_.IsOnline(n.ID)) continue;
      // A node that was never seen counts from its creation: made at 12:00 with a timeout of 30
      // min, it goes at the first pass from 12:30 on.
      const Time since = n.LastSeen.IsZero() ? n.Created : n.LastSeen;
      if (now.Sub(since) >= opts_.ephemeral_timeout) {
        state_.logf()("devnet-control: removing ephemeral node %d, offline since %v", n.ID.value(), since.String());
        if (!state_.view().WriteDeletion(n.ID)) fanout_.NodeRemoved(n.ID);
      }
    }
  }
  // The timer fires once per arming, so each pass sets the next, also when the view could not be
  // read.
  reap_timer_->Reset(std::min<Duration>(opts_.ephemeral_timeout, 10 * kSecond));
}

}  // namespace halvern::devcontrol
