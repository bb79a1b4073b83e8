/*
 * Runs both ends of the WireGuard handshake. A peer starts one with SendHandshakeInitiation; an
 * incoming message is admitted by AdmitHandshakeMessage, queued by QueueHandshakeMessage and
 * handled by a worker in RoutineHandshake. Checks go from cheap to costly: rate and queue room
 * before the copy, then mac1, then under load the cookie and a second rate limit, and last the
 * public key work. Index entries registered without a keypair tie a response to the handshake it
 * answers. The rate limit drops counted on the way are one input of ReviewFloodFilter, which turns
 * early filtering of floods on and off.
 */
#include "platform/wireguard/device.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace halvern::wireguard {

// A first attempt is refused within kRekeyTimeout of the last initiation and resets the attempt
// count; a retry does neither. The handshake is changed under mu_, and the message is sent after
// the lock is released.
void Peer::SendHandshakeInitiation(bool is_retry) {
  auto dev = weak_dev_.lock();
  if (!dev || removed_.load()) return;
  MessageInitiation msg;
  EndpointPtr ep;
  {
    MutexLock l(mu_);
    Time now = dev_->clock_->Now();
    if (!is_retry) {
      if (!last_sent_initiation_.IsZero() && now.Sub(last_sent_initiation_) < kRekeyTimeout) return;
      handshake_attempts_ = 0;
    }
    // Stamped before the message is built, so a failed build also holds back the next first
    // attempt.
    last_sent_initiation_ = now;
    StaticIdentity id = dev_->Identity();
    // An initiation still unanswered gives up its index, so a late response to it no longer
    // matches this handshake.
    if (handshake_.state == HandshakeState::kInitiationCreated && handshake_.local_index) {
      dev_->ReleaseIndex(handshake_.local_index);
      handshake_.local_index = 0;
    }
    // With no keypair in the entry, AnswersOwnInitiation and HandleResponse take the index for a
    // handshake still under way.
    uint32_t index = dev_->RegisterIndex({shared_from_this(), nullptr});
    if (!CreateInitiation(handshake_, id, index, now, &msg)) {
      dev_->ReleaseIndex(index);
      handshake_.Clear();
      dev_->Loge("%v - Failed to create initiation message: no usable key pair", String());
      return;
    }
    // The MACs cover the bytes before them, so they go in once the rest of the message is final.
    cookie_gen_.AddMacs(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&msg), sizeof msg), now);
    // Set before the send, and left set when no endpoint is found below, so the attempt keeps its
    // retransmit timer.
    ModTimerLocked(kRetransmitHandshake, kRekeyTimeout + Jitter());
    DelTimerLocked(kSendKeepalive);
  }
  auto& c = is_retry ? dev_->counters_->initiation_tx_attempt_retry : dev_->counters_->initiation_tx_attempt_initial;
  c.fetch_add(1, std::memory_order_relaxed);
  // A rekey leaves an established session marked as established while the new handshake runs.
  if (session_state_.load() != kSessionEstablished) SetSessionState(kSessionHandshake);
  ep = endpoint();
  if (!ep) {
    dev_->Loge("%v - Failed to send handshake initiation: no known endpoint for peer", String());
    return;
  }
  dev_->Logv("%v - Sending handshake initiation", String());
  SendMessage({reinterpret_cast<const uint8_t*>(&msg), sizeof msg}, ep);
}

// Half the hardware threads, held between 2 and 4: 6 threads give 3 workers, 32 give 4, and an
// unknown count, reported as 0, gives 2. Computed once per process.
int Device::HandshakeWorkers() {
  static const int n = std::clamp(int(std::thread::hardware_concurrency()) / 2, 2, 4);
  return n;
}

// Load begins when an eighth of the shared lane is taken, 128 messages at a capacity of 1024, and
// lasts a second past the latest mark, so it does not flicker as workers drain the queue. The
// floor of 1 keeps an empty queue of capacity 4 from counting as load. Messages in the own lane
// are not counted by Len().
bool Device::UnderLoad() {
  if (force_under_load_.load()) return true;
  Time now = clock_->Now();
  if (handshake_queue_.Len() >= std::max<size_t>(1, handshake_queue_.Cap() / 8)) {
    // MarkUnderLoad takes load_mu_ itself, so it is called before the lock below.
    MarkUnderLoad(now);
    return true;
  }
  MutexLock l(load_mu_);
  return !under_load_until_.IsZero() && now.Before(under_load_until_);
}

void Device::MarkUnderLoad(Time now) {
  MutexLock l(load_mu_);
  under_load_until_ = now.Add(kSecond);
}

// Does its work at most once a second, however often it is called. The first review acts on no
// flood, because the totals it sees were not gathered over one review interval.
void Device::ReviewFloodFilter(Time now) {
  MutexLock l(filter_mu_);
  if (!filter_review_at_.IsZero() && now.Before(filter_review_at_)) return;
  const bool counting = !filter_review_at_.IsZero();
  filter_review_at_ = now.Add(kSecond);
  // Flooding stands left of the && here and below so that it sees the counter on the first review
  // too, when its answer is discarded.
  const bool initiations =
      initiation_flood_.Flooding(counters_->handshake_rx_dropped_ratelimit.load(std::memory_order_relaxed)) &&
      counting;
  const bool data = data_flood_.Flooding(counters_->transport_rx_rejected.load(std::memory_order_relaxed) +
                                         counters_->transport_rx_dropped_replay.load(std::memory_order_relaxed)) &&
                    counting;
  const bool garbage = garbage_flood_.Flooding(counters_->rx_garbage.load(std::memory_order_relaxed)) && counting;
  const bool was_filtering = initiation_flood_.filtered || data_flood_.filtered || garbage_flood_.filtered;
  if (initiations != initiation_flood_.filtered) {
    Logv(initiations ? "Handshake flood: initiations from unknown sources are filtered before they are read"
                     : "Handshake flood over: initiations are read again");
  }
  if (garbage != garbage_flood_.filtered) {
    Logv(garbage ? "Garbage flood: datagrams of no message type are filtered before they are read"
                 : "Garbage flood over: every datagram is read again");
  }
  // Worked out before the flag is overwritten, as the log line for data must wait for the bind's
  // answer.
  const bool data_news = data != data_flood_.filtered;
  initiation_flood_.filtered = initiations;
  data_flood_.filtered = data;
  garbage_flood_.filtered = garbage;
  // The review that finds the last flood over does not return here: the bind must still be passed
  // nullopt to end its filtering.
  if (!initiations && !data && !garbage && !was_filtering) return;
  // While a flood lasts the peers' addresses are refreshed, as peers roam.
  // Garbage costs no more than its read where the bind cannot filter it.
  const bool by_bind = bind_->FilterFloods(
      initiations || data || garbage
          ? std::optional(FloodFilter{PeerAddresses(), kFloodFilterSample, initiations, data, kForgedDataSample,
                                      garbage, kGarbageSample})
          : std::nullopt);
  // Sifting is the fallback for a bind that does not filter. Doing both would draw twice, letting
  // through one in N * N instead of one in N.
  sift_data_.store(data && !by_bind, std::memory_order_relaxed);
  if (data_news) {
    Logv(!data     ? "Forged data flood over: data is read again"
         : by_bind ? "Forged data flood: data from unknown sources is filtered before it is read"
                   : "Forged data flood: data from unknown sources is sampled before it is opened");
  }
}

// A packet passes if its receiver index belongs to a peer whose endpoint has the packet's source
// address; ports are not compared. Of the others one in kForgedDataSample passes, and packets that
// match do not advance the draw. The verdict is reused while index and endpoint object stay the
// same, which saves a lookup per packet in a run.
bool Device::DataSift::Passes(Device& d, const RecvPacket& p) {
  // The index follows the four byte type field, so the packet must hold at least 8 bytes.
  const uint32_t receiver = LoadLE32(p.data + p.offset + 4);
  if (!known || receiver != receiver_index || p.endpoint.get() != from) {
    known = true;
    receiver_index = receiver;
    from = p.endpoint.get();
    own = false;
    if (auto e = d.LookupIndex(receiver); e && e->peer && p.endpoint) {
      const EndpointPtr ep = e->peer->endpoint();
      own = ep && ep->DstAddrPort().addr() == p.endpoint->DstAddrPort().addr();
    }
  }
  return own || ++draws % kForgedDataSample == 0;
}

// Copies the peer list under mu_ and asks for the endpoints after releasing it, so the device lock
// is not held across calls into peers. Peers without an endpoint are left out.
std::vector<netip::Addr> Device::PeerAddresses() {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    MutexLock l(mu_);
    for (const auto& kv : peers_) peers.push_back(kv.second);
  }
  std::vector<netip::Addr> out;
  for (const auto& p : peers) {
    if (EndpointPtr ep = p->endpoint()) out.push_back(ep->DstAddrPort().addr());
  }
  // unique drops only neighbours, so the sort must come first: B, A, B becomes A, B.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Refuses a message before it is copied; an empty result means it was dropped and counted. The
// packet must fit m.data, which holds kMessageInitiationSize bytes.
std::optional<HandshakeMessage> Device::AdmitHandshakeMessage(const RecvPacket& p, bool under_load, Time now) {
  std::span<const uint8_t> msg(p.data + p.offset, p.size);
  SourceKey source{};
  std::optional<netip::Addr> from;
  if (p.endpoint) {
    from = p.endpoint->DstAddrPort().addr();
    source = SourceKeyOf(*from);
  }
  bool own = AnswersOwnInitiation(msg);
  if (under_load && !own && from && !admission_limiter_.Allow(*from, now)) {
    counters_->handshake_rx_dropped_ratelimit.fetch_add(1, std::memory_order_relaxed);
    if (RejectLogDue()) Logv("Dropping handshake message from %v: over its rate limit", p.endpoint->DstToString());
    return std::nullopt;
  }
  // Probe reserves nothing, so QueueHandshakeMessage may still be refused after this succeeds.
  if (HandshakeQueue::Push r = handshake_queue_.Probe(source, own); r != HandshakeQueue::Push::kQueued) {
    CountQueueRefusal(r, p.endpoint);
    return std::nullopt;
  }
  HandshakeMessage m;
  std::memcpy(m.data.data(), msg.data(), msg.size());
  m.size = msg.size();
  m.endpoint = p.endpoint;
  m.source = source;
  m.own_response = own;
  return m;
}

// The message is counted in flight before the push, since a worker may finish it and lower the
// count before TryPush returns. The endpoint is copied first because m is moved away.
void Device::QueueHandshakeMessage(HandshakeMessage m) {
  EndpointPtr from = m.endpoint;
  inflight_++;
  HandshakeQueue::Push r = handshake_queue_.TryPush(std::move(m));
  if (r == HandshakeQueue::Push::kQueued) return;
  inflight_--;
  CountQueueRefusal(r, from);
}

void Device::CountQueueRefusal(HandshakeQueue::Push r, const EndpointPtr& from) {
  counters_->handshake_rx_dropped_queue.fetch_add(1, std::memory_order_relaxed);
  // A source sending faster than the workers take its messages is load,
  // however empty the queue is otherwise.
  if (r == HandshakeQueue::Push::kSourceShareUsed) MarkUnderLoad(clock_->Now());
  if (RejectLogDue()) Logv("Dropping handshake message from %v: queue full", from ? from->DstToString() : "");
}

// Goes by the index alone, with no cryptography, so a true result chooses the lane and the rate
// limits but proves nothing about the sender; HandleResponse does that.
bool Device::AnswersOwnInitiation(std::span<const uint8_t> msg) const {
  if (MessageType(msg.data(), msg.size()) != kMessageResponseType) return false;
  auto e = LookupIndex(LoadLE32(msg.data() + offsetof(MessageResponse, receiver)));
  return e && e->peer && !e->keypair;
}

void Device::RoutineHandshake() {
  TaskScope scope(this);
  Logv("Routine: handshake worker - started");
  HandshakeMessage m;
  while (handshake_queue_.Pop(&m)) {
    // Judged after Pop, which may have blocked for long, so the answer fits the moment this
    // message is handled.
    bool under_load = UnderLoad();
    HandleHandshakeMessage(m, under_load);
    // m outlives the next blocking Pop, so its endpoint is let go now and not held while the
    // worker idles.
    m.endpoint.reset();
    inflight_--;
  }
  Logv("Routine: handshake worker - stopped");
}

void Device::HandleHandshakeMessage(HandshakeMessage& m, bool under_load) {
  std::span<uint8_t> msg(m.data.data(), m.size);
  uint32_t type = LoadLE32(msg.data());
  Time now = clock_->Now();
  // Cookie replies carry no mac1 and must branch off before that check.
  if (type == kMessageCookieReplyType) {
    HandleCookieReply(m, now);
    return;
  }
  counters_->handshake_rx_mac_checked.fetch_add(1, std::memory_order_relaxed);
  if (!cookie_checker_.CheckMac1(msg)) {
    counters_->handshake_rx_rejected.fetch_add(1, std::memory_order_relaxed);
    LogRejected("Received packet with invalid mac1");
    return;
  }
  if (under_load && m.endpoint) {
    std::string src = m.endpoint->DstToBytes();
    auto src_bytes = AsBytes(src);
    // A valid mac2 shows that the sender receives at its address, so the rate below is charged to
    // a real source. Without one the message is dropped and a cookie sent, for the sender to use
    // on its next try.
    if (!cookie_checker_.CheckMac2(msg, src_bytes, now)) {
      SendCookieReply(msg, *m.endpoint, now);
      return;
    }
    // The answer to an initiation of ours is not held to its source's rate:
    // a flood from the peer's address would starve it.
    if (!m.own_response && !rate_limiter_.Allow(m.endpoint->DstAddrPort().addr(), now)) {
      counters_->handshake_rx_dropped_ratelimit.fetch_add(1, std::memory_order_relaxed);
      LogRejected("Dropping handshake message from %v: over its rate limit", m.endpoint->DstToString());
      return;
    }
  }
  if (type == kMessageInitiationType) {
    HandleInitiation(m, now);
  } else if (type == kMessageResponseType) {
    HandleResponse(m);
  }
}

// The budget is shared by all destinations, so a flood with changing source addresses does not
// raise the number of replies.
void Device::SendCookieReply(std::span<const uint8_t> msg, const Endpoint& to, Time now) {
  {
    MutexLock l(cookie_reply_mu_);
    if (!cookie_replies_.Take(now)) {
      counters_->handshake_rx_dropped_ratelimit.fetch_add(1, std::memory_order_relaxed);
      LogRejected("Dropping handshake message from %v: cookie replies over their rate", to.DstToString());
      return;
    }
  }
  std::string src = to.DstToBytes();
  // Initiations and responses both keep the sender's index at byte 4; the reply is addressed to
  // it.
  MessageCookieReply reply = cookie_checker_.CreateReply(msg, LoadLE32(msg.data() + 4), AsBytes(src), now);
  counters_->cookie_reply_tx_attempt.fetch_add(1, std::memory_order_relaxed);
  LogRejected("Sending cookie response for denied handshake message for %v", to.DstToString());
  if (Error err = SendMessage({reinterpret_cast<const uint8_t*>(&reply), sizeof reply}, to)) {
    Loge("Failed to send cookie reply: %v", err);
  }
}

// Nothing is resent here: the cookie serves the MACs of a later message to that peer.
void Device::HandleCookieReply(const HandshakeMessage& m, Time now) {
  MessageCookieReply reply;
  std::memcpy(&reply, m.data.data(), sizeof reply);
  auto e = LookupIndex(LoadLE32(reply.receiver));
  if (!e || !e->peer) return;
  if (!e->peer->cookie_gen_.ConsumeReply(reply, now)) {
    counters_->handshake_rx_rejected.fetch_add(1, std::memory_order_relaxed);
    LogRejected("Could not decrypt invalid cookie response");
    return;
  }
  Logv("%v - Received cookie response", e->peer->String());
}

// Decryption comes before any peer lock, because the peer is known only by the static key inside
// the message.
void Device::HandleInitiation(HandshakeMessage& m, Time now) {
  MessageInitiation init;
  std::memcpy(&init, m.data.data(), sizeof init);
  auto c = DecryptInitiation(init, Identity());
  if (!c) {
    counters_->handshake_rx_rejected.fetch_add(1, std::memory_order_relaxed);
    LogRejected("Received invalid initiation message from %v", m.endpoint ? m.endpoint->DstToString() : "");
    return;
  }
  if (m.endpoint && m.endpoint->PeerAware()) m.endpoint->InitiationMessagePublicKey(c->remote_static);
  std::shared_ptr<Peer> peer = PeerForKeyOrLookup(c->remote_static);
  if (!peer) {
    counters_->handshake_rx_rejected.fetch_add(1, std::memory_order_relaxed);
    LogRejected("Received handshake initiation from unknown peer %v", PeerKeyString(c->remote_static));
    return;
  }
  MessageResponse resp;
  std::optional<SessionKeys> keys;
  {
    // One critical section from acceptance to the derived keys: another
    // worker may be handling a newer initiation from the same peer.
    MutexLock l(peer->mu_);
    if (!AcceptInitiation(peer->handshake_, *c, now)) {
      counters_->handshake_rx_rejected.fetch_add(1, std::memory_order_relaxed);
      LogRejected("%v - Dropping replayed or too frequent handshake initiation", peer->String());
      return;
    }
    // Our own initiation in flight loses to theirs.
    if (peer->handshake_.local_index) ReleaseIndex(peer->handshake_.local_index);
    peer->handshake_.local_index = 0;
    uint32_t index = RegisterIndex({peer, nullptr});
    if (!CreateResponse(peer->handshake_, index, &resp)) {
      ReleaseIndex(index);
      peer->handshake_.Clear();
      Loge("%v - Failed to create response message", peer->String());
      return;
    }
    peer->cookie_gen_.AddMacs(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&resp), sizeof resp), now);
    keys = DeriveSessionKeys(peer->handshake_);
    peer->DelTimerLocked(Peer::kSendKeepalive);
  }
  Logv("%v - Received handshake initiation", peer->String());
  peer->rx_bytes_.fetch_add(m.size, std::memory_order_relaxed);
  // A replayed initiation has returned above, so it does not reach the endpoint update.
  if (m.endpoint) peer->ReceivedFrom(m.endpoint);
  if (!keys) return;
  // Installed before the response goes out, since the peer may send data as soon as it has the
  // response.
  peer->InstallSession(*keys);
  peer->TimersSessionDerived();
  {
    MutexLock l(peer->mu_);
    peer->priority_pending_ = true;
  }
  counters_->response_tx_attempt.fetch_add(1, std::memory_order_relaxed);
  counters_->handshake_responder_completed.fetch_add(1, std::memory_order_relaxed);
  // The responder does not call the session established yet: in WireGuard its keys are confirmed
  // by the initiator's first data message.
  if (peer->session_state_.load() != kSessionEstablished) peer->SetSessionState(kSessionHandshake);
  EndpointPtr ep = peer->endpoint();
  if (!ep) return;
  Logv("%v - Sending handshake response", peer->String());
  peer->SendMessage({reinterpret_cast<const uint8_t*>(&resp), sizeof resp}, ep);
}

void Device::HandleResponse(HandshakeMessage& m) {
  MessageResponse resp;
  std::memcpy(&resp, m.data.data(), sizeof resp);
  uint32_t receiver = LoadLE32(resp.receiver);
  auto e = LookupIndex(receiver);
  // An entry with a keypair is no longer waiting for a response, so a message naming it is
  // ignored.
  if (!e || !e->peer || e->keypair) return;
  std::shared_ptr<Peer> peer = e->peer;
  std::optional<SessionKeys> keys;
  {
    MutexLock l(peer->mu_);
    // The index is compared again under the lock, as a newer handshake may have replaced it since
    // the lookup.
    if (peer->handshake_.local_index != receiver || !ConsumeResponse(peer->handshake_, Identity(), resp)) {
      counters_->handshake_rx_rejected.fetch_add(1, std::memory_order_relaxed);
      LogRejected("Received invalid response message from %v", m.endpoint ? m.endpoint->DstToString() : "");
      return;
    }
    keys = DeriveSessionKeys(peer->handshake_);
    peer->priority_pending_ = true;
  }
  if (!keys) return;
  Logv("%v - Received handshake response", peer->String());
  peer->rx_bytes_.fetch_add(m.size, std::memory_order_relaxed);
  if (m.endpoint) peer->ReceivedFrom(m.endpoint);
  peer->InstallSession(*keys);
  peer->TimersSessionDerived();
  peer->TimersHandshakeComplete();
  peer->TimersAnyAuthenticatedPacketReceived();
  counters_->handshake_initiator_completed.fetch_add(1, std::memory_order_relaxed);
  peer->SetSessionState(kSessionEstablished);
  // Gives the responder its first message under the new keys, which it needs before it may send
  // data itself.
  peer->SendKeepalive();
}

}  // namespace halvern::wireguard
