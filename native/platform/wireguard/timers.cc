/*
 * Keeps a peer's timers and acts when they run out. The wanted deadline is held apart from the
 * clock callback armed for it, so postponing or cancelling a timer leaves the callback alone, and
 * OnTimer sorts out what still applies when it comes. The send and receive paths report events
 * through the Timers methods. Timer state is guarded by mu_, which callers of the Locked methods
 * must hold.
 */
#include "platform/wireguard/peer.h"

#include <random>

#include "platform/wireguard/device.h"

namespace halvern::wireguard {

// Jitter only spreads retries out: it needs no secret randomness, and the
// data path sets a jittered timer about once per round trip, too often for a
// system call each time.
Duration Peer::Jitter() {
  thread_local std::minstd_rand rng(RandomUint32());
  return Duration(rng() % uint64_t(kRekeyTimeoutJitterMax.count()));
}

void Peer::ArmTimerLocked(TimerId id, Duration d, Time deadline) {
  Timer& t = timers_[id];
  if (t.ctl) t.ctl->Stop();
  // A callback that Stop came too late for carries the old number, and OnTimer ignores it.
  uint64_t gen = ++t.gen;
  t.armed = true;
  t.armed_for = deadline;
  std::weak_ptr<Peer> weak = weak_from_this();
  t.ctl = dev_->clock_->AfterFunc(d, [weak, id, gen] {
    if (auto p = weak.lock()) p->OnTimer(id, gen);
  });
}

void Peer::ModTimerLocked(TimerId id, Duration d) {
  Timer& t = timers_[id];
  Time deadline = dev_->clock_->Now().Add(d);
  t.pending = true;
  t.deadline = deadline;
  // An earlier callback is left in place: armed for second 10 and moved to 13, it fires at 10, and
  // OnTimer arms it again for the remaining 3.
  if (t.armed && !t.armed_for.After(deadline)) return;
  ArmTimerLocked(id, d, deadline);
}

void Peer::DelTimerLocked(TimerId id) { timers_[id].pending = false; }

void Peer::StopTimers() {
  MutexLock l(mu_);
  for (auto& t : timers_) {
    t.pending = false;
    if (t.armed && t.ctl) t.ctl->Stop();
    t.armed = false;
    ++t.gen;
  }
}

void Peer::OnTimer(TimerId id, uint64_t gen) {
  auto dev = weak_dev_.lock();
  if (!dev || removed_.load()) return;
  Device::TaskScope scope(dev.get());
  {
    MutexLock l(mu_);
    Timer& t = timers_[id];
    if (!t.armed || t.gen != gen) return;
    t.armed = false;
    if (!t.pending) return;
    Time now = dev_->clock_->Now();
    if (now.Before(t.deadline)) {
      ArmTimerLocked(id, t.deadline.Sub(now), t.deadline);
      return;
    }
    t.pending = false;
  }
  switch (id) {
    case kRetransmitHandshake: {
      bool give_up = false;
      int attempts = 0;
      {
        MutexLock l(mu_);
        // With a limit of 18 and a count starting at 0, 17 expiries retry and the 18th gives up.
        if (handshake_attempts_ + 1 >= kMaxTimerHandshakes) {
          give_up = true;
          DelTimerLocked(kSendKeepalive);
          staged_.clear();
          // A deadline already set is kept, so failed handshakes do not prolong the life of old
          // keys.
          if (!timers_[kZeroKeyMaterial].pending) ModTimerLocked(kZeroKeyMaterial, kRejectAfterTime * 3);
        } else {
          attempts = ++handshake_attempts_;
        }
      }
      if (give_up) {
        dev_->Logv("%v - Handshake did not complete after %v attempts, giving up", String(), kMaxTimerHandshakes);
        bool established;
        {
          MutexLock l(kp_mu_);
          established = current_ != nullptr;
        }
        if (!established) SetSessionState(kSessionExpired);
        return;
      }
      dev_->Logv("%v - Handshake did not complete after %v seconds, retrying (try %v)", String(),
                 kRekeyTimeout.count() / kSecond.count(), attempts + 1);
      if (auto ep = endpoint()) ep->ClearSrc();
      SendHandshakeInitiation(true);
      return;
    }
    case kSendKeepalive: {
      // Sent before mu_ is taken, as sending locks it, and before the timer is set again, as
      // sending a packet cancels it.
      SendKeepalive();
      MutexLock l(mu_);
      if (need_another_keepalive_) {
        need_another_keepalive_ = false;
        ModTimerLocked(kSendKeepalive, kKeepaliveTimeout);
      }
      return;
    }
    case kNewHandshake:
      dev_->Logv("%v - Retrying handshake because we stopped hearing back after %v seconds", String(),
                 (kKeepaliveTimeout + kRekeyTimeout).count() / kSecond.count());
      if (auto ep = endpoint()) ep->ClearSrc();
      SendHandshakeInitiation(false);
      return;
    case kZeroKeyMaterial:
      dev_->Logv("%v - Removing all keys, since we haven't received a new one in %v seconds", String(),
                 (kRejectAfterTime * 3).count() / kSecond.count());
      ZeroAndFlushAll();
      return;
    default:
      return;
  }
}

void Peer::TimersDataSent() {
  MutexLock l(mu_);
  // A deadline already pending is not moved; otherwise steady sending would keep putting off the
  // handshake with a peer that has gone silent.
  if (!timers_[kNewHandshake].pending) ModTimerLocked(kNewHandshake, kKeepaliveTimeout + kRekeyTimeout + Jitter());
}

void Peer::TimersDataReceived() {
  MutexLock l(mu_);
  if (!timers_[kSendKeepalive].pending) {
    ModTimerLocked(kSendKeepalive, kKeepaliveTimeout);
  } else {
    // More data arrived while a keepalive was already due, so OnTimer schedules another after it.
    need_another_keepalive_ = true;
  }
}

void Peer::TimersAnyAuthenticatedPacketSent() {
  MutexLock l(mu_);
  // A packet just sent does the work of the keepalive, so the pending one is dropped.
  DelTimerLocked(kSendKeepalive);
}

void Peer::TimersAnyAuthenticatedPacketReceived() {
  MutexLock l(mu_);
  DelTimerLocked(kNewHandshake);
}

void Peer::TimersHandshakeComplete() {
  {
    MutexLock l(mu_);
    DelTimerLocked(kRetransmitHandshake);
    handshake_attempts_ = 0;
    sent_last_minute_handshake_ = false;
  }
  last_handshake_nano_.store(dev_->clock_->Now().UnixNano());
}

void Peer::TimersSessionDerived() {
  MutexLock l(mu_);
  // Unlike the give-up path in OnTimer, a new session moves a deadline already set.
  ModTimerLocked(kZeroKeyMaterial, kRejectAfterTime * 3);
}

}  // namespace halvern::wireguard
