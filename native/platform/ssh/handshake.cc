/*
 * Runs the client and server handshakes: each checks its configuration, builds an ExchangeSide for
 * a Transport and lets WithinTimeout start that transport and run user authentication. One timer
 * covers both steps and acts only through the connection's deadline, so a blocked read or write
 * returns with an error. On success the transport itself is handed out as the PacketLayer; on
 * failure it is given the error through Fail.
 */
#include "platform/ssh/handshake.h"

#include "base/sprintf.h"
#include "platform/ssh/cipher.h"
#include "platform/ssh/host_key.h"
#include "platform/ssh/transport.h"
#include "platform/ssh/userauth.h"

namespace halvern::ssh {
namespace {

// Bounds a handshake through the Conn's deadlines: when the clock says the
// time is up, a deadline in the past ends every read and write at once.
class HandshakeTimer {
 public:
  // The callback holds its own reference to the connection, so it may run late without harm.
  HandshakeTimer(qvtime::Clock& clock, Duration timeout, const std::shared_ptr<netio::Conn>& conn)
      : timeout_(timeout), timer_(clock.AfterFunc(timeout, [conn] { (void)conn->SetDeadline(Time::UnixNano(1)); })) {}
  ~HandshakeTimer() { timer_->Stop(); }

  // Stops the timer; an error when it had fired.
  Error Stop() {
    if (timer_->Stop()) return Error();
    return Errorf("ssh: handshake did not finish within %v", timeout_);
  }

 private:
  const Duration timeout_;
  const std::shared_ptr<qvtime::TimerController> timer_;
};

// Runs `steps` on a started transport under the time limit; the transport is
// closed on every failure.
template <typename Steps>
auto WithinTimeout(qvtime::Clock& clock, Duration timeout, const std::shared_ptr<netio::Conn>& conn,
                   Transport& t, Steps steps) -> decltype(steps()) {
  HandshakeTimer timer(clock, timeout, conn);
  Error err = t.Start();
  // A failed start skips the steps and takes their result type, so both kinds of failure leave by
  // the same path.
  auto result = err ? decltype(steps())(err) : steps();
  // Asked before the result is looked at: a timeout reaches the steps as a plain I/O error, and
  // this names the time limit instead. It also fails a handshake that finished just as the timer
  // fired, because the deadline may already lie in the past.
  Error late = timer.Stop();
  if (late) return t.Fail(late);
  if (Error e = result.error()) return t.Fail(e);
  return result;
}

// Checks a list against what we speak; empty takes our default.
Error OfferOnly(std::vector<std::string>* ours, const std::vector<std::string>& asked, bool (*known)(std::string_view),
             std::string_view kind) {
  if (asked.empty()) return Error();
  for (const std::string& name : asked) {
    // One unknown name refuses the whole list, and the defaults in `ours` are still untouched
    // then.
    if (!known(name)) return Errorf("ssh: unsupported %s %q", kind, name);
  }
  *ours = asked;
  return Error();
}

Result<AlgorithmLists> ClientLists(const ClientAlgorithms& asked) {
  // The overrides below leave lists.kex alone, so the markers of a first exchange stay in it.
  AlgorithmLists lists = DefaultAlgorithms(Role::kClient, true);
  HV_RETURN_IF_ERROR(OfferOnly(&lists.host_keys, asked.host_keys, KnownHostKeyAlgorithm, "host key algorithm"));
  HV_RETURN_IF_ERROR(OfferOnly(&lists.ciphers, asked.ciphers, KnownCipher, "cipher"));
  HV_RETURN_IF_ERROR(OfferOnly(&lists.macs, asked.macs, KnownMac, "MAC"));
  return lists;
}

}  // namespace

Result<ServerSession> ServerHandshake(std::shared_ptr<netio::Conn> conn, const ServerHandshakeConfig& cfg) {
  InitSodium();
  if (!cfg.host_keys || !cfg.authorize) {
    (void)conn->Close();
    return Error::New("ssh: a server handshake needs host keys and an authorize function");
  }
  ExchangeSide side{.role = Role::kServer,
                    .host_keys = cfg.host_keys,
                    .algorithms = DefaultAlgorithms(Role::kServer, true)};
  auto t = std::make_unique<Transport>(conn, std::move(side), cfg.rekey, cfg.clock, cfg.budget);
  qvtime::DefaultClock clock(cfg.clock);
  HV_ASSIGN_OR_RETURN(std::string user, WithinTimeout(clock, cfg.timeout, conn, *t,
                                                      [&] { return ServeUserauth(*t, cfg.authorize); }));
  return ServerSession{.packets = std::move(t), .user = std::move(user)};
}

Result<std::unique_ptr<PacketLayer>> ClientHandshake(std::shared_ptr<netio::Conn> conn,
                                                     const ClientHandshakeConfig& cfg) {
  InitSodium();
  Result<AlgorithmLists> lists = ClientLists(cfg.algorithms);
  // No Transport exists yet to close the connection on failure, so it is closed here.
  if (!lists.ok() || !cfg.check_host_key) {
    (void)conn->Close();
    return lists.ok() ? Error::New("ssh: a client handshake needs a host key check") : lists.error();
  }
  const netio::Addr remote = conn->RemoteAddr();
  // The judge holds copies because it moves into the transport, which is returned and may outlive
  // `cfg`.
  ExchangeSide side{.role = Role::kClient,
                    .check_host_key = [check = cfg.check_host_key, remote](ByteView key) { return check(remote, key); },
                    .algorithms = std::move(*lists)};
  auto t = std::make_unique<Transport>(conn, std::move(side), cfg.rekey, cfg.clock);
  qvtime::DefaultClock clock(cfg.clock);
  // WithinTimeout calls error() on what the steps return, so a dummy true stands for success.
  HV_RETURN_IF_ERROR(WithinTimeout(clock, cfg.timeout, conn, *t, [&]() -> Result<bool> {
                       HV_RETURN_IF_ERROR(RequestUserauth(*t, cfg.user));
                       return true;
                     }).error());
  return std::unique_ptr<PacketLayer>(std::move(t));
}

}  // namespace halvern::ssh
