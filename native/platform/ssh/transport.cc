/*
 * Moves SSH messages between a connection and its caller, with key exchanges woven into the reads.
 * Start runs the first exchange; afterwards each read goes through NextMessage to Dispatch, which
 * handles the transport's own messages and passes on the rest. A non-null kex_ means that an
 * exchange is running: BeginExchange creates it and FinishExchangeIfDone drops it once NEWKEYS has
 * gone both ways. Outgoing packets meet in WriteLocked under write_mu_, while the exchange state
 * belongs to the reader alone. Read errors end in Fail, which closes the connection.
 */
#include "platform/ssh/transport.h"

#include "base/sprintf.h"
#include "platform/ssh/errors.h"
#include "platform/ssh/version.h"

namespace halvern::ssh {
namespace {

// How long a DISCONNECT may take to leave before the connection closes anyway.
constexpr Duration kDisconnectWriteTime = std::chrono::seconds(2);

// Dispatch handles KEXINIT and NEWKEYS before it asks, so there only the method's own messages, 30
// to 49, can match.
bool IsExchangeMessage(uint8_t type) {
  return type == kMsgKexInit || type == kMsgNewKeys || (type >= 30 && type <= 49);
}

Error ErrTransportClosed() {
  static const Error& e = *new Error(Error::New("ssh: connection closed"));
  return e;
}

Error Misplaced(std::string_view text) { return ProtocolError(kDisconnectProtocolError, std::string(text)); }

}  // namespace

Transport::Transport(std::shared_ptr<netio::Conn> conn, ExchangeSide side, RekeyPolicy rekey,
                     std::shared_ptr<qvtime::Clock> clock, std::shared_ptr<Budget> hold_budget)
    : conn_(std::move(conn)),
      side_(std::move(side)),
      rekey_(rekey),
      clock_(std::move(clock)),
      in_(*conn_),
      reader_(in_),
      hold_budget_(std::move(hold_budget)),
      writer_(*conn_) {}

Transport::~Transport() {
  (void)Close();
  // Messages still held were charged but never delivered; without this the shared budget would
  // stay short by their size.
  if (hold_budget_) hold_budget_->Release(held_bytes_);
}

Error Transport::Start() {
  if (Error err = RunFirstExchange()) read_err_ = Fail(err);
  return read_err_;
}

Error Transport::RunFirstExchange() {
  HV_RETURN_IF_ERROR(SendVersion(*conn_));
  // Each side's version is stored by role, not by who sent it, and both must be set before
  // BeginExchange hands side_ to the KeyExchange.
  const bool client = side_.role == Role::kClient;
  HV_ASSIGN_OR_RETURN(std::string peer_version, ReadVersion(in_, client));
  (client ? side_.server_version : side_.client_version) = std::move(peer_version);
  (client ? side_.client_version : side_.server_version) = std::string(kVersion);
  HV_RETURN_IF_ERROR(BeginExchange());
  // session_id_ is filled by FinishExchangeIfDone, so the loop runs until NEWKEYS has been both
  // sent and received.
  while (session_id_.empty()) {
    HV_ASSIGN_OR_RETURN(Bytes msg, reader_.Read());
    // Dispatch refuses every message for the caller during the first exchange.
    HV_RETURN_IF_ERROR(Dispatch(msg).error());
  }
  return Error();
}

Result<Bytes> Transport::ReadMessage() {
  if (read_err_) return read_err_;
  Result<Bytes> msg = NextMessage();
  if (!msg.ok()) read_err_ = Fail(msg.error());
  return msg;
}

Result<Bytes> Transport::ReadPacket() {
  while (true) {
    HV_ASSIGN_OR_RETURN(Bytes msg, ReadMessage());
    // ReadMessage yields 5, 6 or anything from 50 on: 94 is delivered, 50 is dropped and 5 ends
    // the connection.
    if (msg[0] >= kMsgGlobalRequest) return msg;
    if (msg[0] < kMsgUserauthRequest) {
      read_err_ = Fail(Misplaced(Sprintf("service message %d after authentication", msg[0])));
      return read_err_;
    }
  }
}

Result<Bytes> Transport::NextMessage() {
  while (true) {
    if (!kex_ && RekeyDue()) HV_RETURN_IF_ERROR(BeginExchange());
    // Held messages go out before anything new is read, which keeps the peer's order. If another
    // re-key falls due with some still held, later arrivals queue behind them.
    if (!kex_ && !held_.empty()) {
      Bytes msg = std::move(held_.front());
      held_.pop_front();
      held_bytes_ -= msg.size();
      if (hold_budget_) hold_budget_->Release(msg.size());
      return msg;
    }
    HV_ASSIGN_OR_RETURN(Bytes msg, reader_.Read());
    HV_ASSIGN_OR_RETURN(bool deliver, Dispatch(msg));
    if (!deliver) continue;
    if (!kex_) return msg;
    // Our re-key runs and the peer has not seen our KEXINIT yet.
    if (held_bytes_ + msg.size() > kMaxHeldDuringRekey) return Misplaced("too much data before KEXINIT");
    // The charge comes before the message is queued and is released when it leaves held_, so
    // held_bytes_ matches what the budget was charged.
    if (hold_budget_ && !hold_budget_->TryCharge(msg.size())) {
      return ProtocolError(kDisconnectByApplication, ErrOverBudget().Message());
    }
    held_bytes_ += msg.size();
    held_.push_back(std::move(msg));
  }
}

Result<bool> Transport::Dispatch(const Bytes& msg) {
  const uint8_t type = msg[0];
  // Must come before the switch, or an IGNORE during a strict first exchange would be dropped
  // silently instead of ending the connection.
  HV_RETURN_IF_ERROR(CheckStrict(type));
  switch (type) {
    case kMsgDisconnect: {
      Reader r(ByteView(msg).subspan(1));
      const uint32_t reason = r.Uint32().value_or(0);
      return MakeError<PeerDisconnectImpl>(reason, r.Text().value_or(""));
    }
    case kMsgIgnore:
    case kMsgDebug:
    case kMsgUnimplemented:
    case kMsgExtInfo:  // we ask for no extension
      return false;
    case kMsgKexInit:
      HV_RETURN_IF_ERROR(OnKexInit(msg));
      return false;
    case kMsgNewKeys:
      HV_RETURN_IF_ERROR(OnNewKeys());
      return false;
    default:
      break;
  }
  if (IsExchangeMessage(type)) {
    if (!kex_) return Misplaced(Sprintf("key exchange message %d outside an exchange", type));
    Result<std::vector<Bytes>> out = kex_->OnMethodMessage(msg);
    if (!out.ok()) return AsProtocolError(out.error(), kDisconnectKeyExchangeFailed);
    HV_RETURN_IF_ERROR(SendExchange(*out));
    return false;
  }
  if (type != kMsgServiceRequest && type != kMsgServiceAccept && type < kMsgUserauthRequest) {
    HV_RETURN_IF_ERROR(SendUnimplemented(reader_.last_sequence()));
    return false;
  }
  if (kex_ && kex_->first()) return Misplaced(Sprintf("message %d during the first key exchange", type));
  // After its KEXINIT the peer may send only exchange messages until NEWKEYS, so nothing is held
  // from here on.
  if (kex_ && kex_->peer_kexinit_seen()) return Misplaced(Sprintf("message %d during key exchange", type));
  return true;
}

// Strictness is known only once the peer's KEXINIT is in. An IGNORE sent before it passes here,
// but makes the KEXINIT packet 1 instead of 0, which OnKexInit refuses.
Error Transport::CheckStrict(uint8_t type) const {
  if (!kex_ || !kex_->first() || !kex_->strict()) return Error();
  // A DISCONNECT still ends the connection with the peer's reason.
  if (type == kMsgDisconnect || type == kMsgKexInit || type == kMsgNewKeys || type == kMsgKexEcdhInit ||
      type == kMsgKexEcdhReply) {
    return Error();
  }
  return Misplaced(Sprintf("strict key exchange: unexpected message %d", type));
}

Error Transport::BeginExchange() {
  kex_ = std::make_unique<KeyExchange>(side_, session_id_);
  sent_newkeys_ = got_newkeys_ = false;
  // No writer can still be reading the buffer: SendExchange sent the previous KEXINIT before the
  // NEWKEYS that ended that exchange. The release store below publishes the new bytes to whoever
  // takes the flag down.
  our_kexinit_.assign(kex_->our_kexinit().begin(), kex_->our_kexinit().end());
  kexinit_queued_.store(true, std::memory_order_release);
  // A writer in the middle of a packet sends it when it is done.
  if (!write_mu_.try_lock()) return Error();
  Error err = FlushKexInitLocked();
  write_mu_.unlock();
  return err;
}

Error Transport::FlushKexInitLocked() {
  // The atomic swap lets one caller send the KEXINIT, however many find it queued.
  if (!kexinit_queued_.exchange(false, std::memory_order_acquire)) return Error();
  writes_held_ = true;
  return WriteLocked(our_kexinit_);
}

Error Transport::OnKexInit(const Bytes& msg) {
  if (!kex_) HV_RETURN_IF_ERROR(BeginExchange());
  Result<std::vector<Bytes>> out = kex_->OnPeerKexInit(msg);
  if (!out.ok()) return AsProtocolError(out.error(), kDisconnectKeyExchangeFailed);
  if (kex_->first() && kex_->strict() && reader_.last_sequence() != 0) {
    return Misplaced("strict key exchange: KEXINIT was not the first packet");
  }
  return SendExchange(*out);
}

Error Transport::OnNewKeys() {
  // Refuses a NEWKEYS before the keys exist and a second one in the same exchange.
  if (!kex_ || !kex_->has_keys() || got_newkeys_) return Misplaced("NEWKEYS out of order");
  HV_ASSIGN_OR_RETURN(std::unique_ptr<PacketCipher> cipher, kex_->IncomingCipher());
  // The peer's next packet is already under the new keys, so the cipher changes before anything
  // more is read.
  reader_.SetCipher(std::move(cipher));
  if (Strict()) reader_.ResetSequence();
  got_newkeys_ = true;
  FinishExchangeIfDone();
  return Error();
}

Error Transport::SendExchange(const std::vector<Bytes>& messages) {
  const bool newkeys = kex_->has_keys() && !sent_newkeys_;
  std::unique_ptr<PacketCipher> cipher;
  if (newkeys) {
    // Made before the lock is taken, so a failure here leaves none of these messages sent.
    HV_ASSIGN_OR_RETURN(cipher, kex_->OutgoingCipher());
  }
  {
    MutexLock l(write_mu_);
    HV_RETURN_IF_ERROR(FlushKexInitLocked());
    for (const Bytes& m : messages) HV_RETURN_IF_ERROR(WriteLocked(m));
    if (newkeys) {
      const uint8_t msg = kMsgNewKeys;
      // NEWKEYS itself still goes under the old cipher. The mutex is kept through the switch so
      // that no other packet can slip in between.
      HV_RETURN_IF_ERROR(WriteLocked(ByteView(&msg, 1)));
      writer_.SetCipher(std::move(cipher));
      if (Strict()) writer_.ResetSequence();
      // WriteLocked refreshes these only at the next write; left at the old volume, they could
      // make RekeyDue start another exchange at once.
      sent_bytes_ = 0;
      sent_packets_ = 0;
      writes_held_ = false;
      writable_.SignalAll();
    }
  }
  if (newkeys) {
    sent_newkeys_ = true;
    FinishExchangeIfDone();
  }
  return Error();
}

void Transport::FinishExchangeIfDone() {
  if (!sent_newkeys_ || !got_newkeys_) return;
  // Later exchanges keep the first one's hash as session id and its strictness. Both are copied
  // out before kex_ is destroyed, and callers must not touch kex_ after this returns.
  if (session_id_.empty()) {
    session_id_ = kex_->exchange_hash();
    strict_ = kex_->strict();
  }
  kex_.reset();
  last_exchange_ = clock_.Now();
  ++exchanges_;
}

// Each direction is measured alone, not summed: with a limit of 256 KiB, 200 KiB in and 200 KiB
// out do not trigger a re-key.
bool Transport::RekeyDue() {
  const Traffic& in = reader_.traffic();
  return in.bytes >= rekey_.bytes || sent_bytes_ >= rekey_.bytes || in.packets >= kRekeyPackets ||
         sent_packets_ >= kRekeyPackets || clock_.Since(last_exchange_) >= rekey_.interval;
}

// Does not wait on writes_held_ as WritePacket does: the reader calls this and is the one that
// finishes the exchange, so it would wait for itself.
Error Transport::SendUnimplemented(uint32_t seq) {
  MutexLock l(write_mu_);
  return WriteLocked(Writer(kMsgUnimplemented).Uint32(seq).bytes());
}

Error Transport::WritePacket(ByteView payload) {
  MutexLock l(write_mu_);
  // Flushing first raises writes_held_, so this payload waits behind a queued KEXINIT. The wait
  // also ends on a write error, which WriteLocked then returns.
  HV_RETURN_IF_ERROR(FlushKexInitLocked());
  while (writes_held_ && !write_err_) writable_.Wait(write_mu_);
  HV_RETURN_IF_ERROR(WriteLocked(payload));
  // The reader may have asked for an exchange while this packet went out.
  return FlushKexInitLocked();
}

Error Transport::WriteLocked(ByteView payload) {
  if (write_err_) return write_err_;
  // A payload of the wrong size is refused without setting write_err_, since nothing was written
  // and the stream is still whole.
  if (payload.empty() || payload.size() > kMaxPayload) {
    return Errorf("ssh: payload of %d bytes does not fit a packet", payload.size());
  }
  if (Error err = writer_.Write(payload)) {
    // Part of the packet may be out, so no later one can follow it. Writers waiting for the
    // exchange are woken to see the error.
    write_err_ = err;
    writable_.SignalAll();
    return err;
  }
  sent_bytes_ = writer_.traffic().bytes;
  sent_packets_ = writer_.traffic().packets;
  return Error();
}

void Transport::SendDisconnect(DisconnectReason reason, std::string_view message) {
  // Frees a writer stuck on a peer that does not read; its failed write
  // then stops the DISCONNECT from following half a packet.
  (void)conn_->SetWriteDeadline(Time::Now().Add(kDisconnectWriteTime));
  MutexLock l(write_mu_);
  (void)WriteLocked(Writer(kMsgDisconnect).Uint32(reason).String(message).String("").bytes());
}

Error Transport::Disconnect(DisconnectReason reason, std::string_view message) {
  SendDisconnect(reason, message);
  return Close();
}

Error Transport::Fail(Error err) {
  // Only errors found on this side are announced; a peer's DISCONNECT or a failed read just
  // closes.
  if (const auto* p = As<ProtocolErrorImpl>(err)) SendDisconnect(p->reason(), p->text());
  (void)Close();
  return err;
}

Error Transport::Close() {
  // Closes before locking: a writer stuck in the socket holds write_mu_, and taking the mutex
  // first would wait for it.
  Error err = conn_->Close();
  MutexLock l(write_mu_);
  // An earlier write error is kept, so writers see the original cause.
  if (!write_err_) write_err_ = ErrTransportClosed();
  writable_.SignalAll();
  return err;
}

}  // namespace halvern::ssh
