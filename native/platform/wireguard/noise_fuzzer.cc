// Feeds arbitrary datagrams to the handshake and cookie parsers with real
// keys: nothing may crash, and nothing forged may be accepted.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/wireguard/cookie.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/noise.h"
#include "platform/wireguard/replay.h"

using namespace halvern;
using namespace halvern::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static StaticIdentity id = [] {
    StaticIdentity s;
    s.private_key = NewPrivateKey();
    s.public_key = PublicKeyOf(s.private_key);
    s.has_key = true;
    return s;
  }();
  static Key peer_pub = PublicKeyOf(NewPrivateKey());
  uint32_t type = MessageType(data, size);
  Time now = Time::Unix(1700000000, 0);
  if (type == kMessageInitiationType) {
    MessageInitiation m;
    std::memcpy(&m, data, sizeof m);
    CookieChecker checker;
    checker.Init(id.public_key);
    (void)checker.CheckMac1(std::span<const uint8_t>(data, size));
    (void)checker.CheckMac2(std::span<const uint8_t>(data, size), std::span<const uint8_t>(data, 6), now);
    // Random bytes cannot carry a valid encrypted static key.
    if (DecryptInitiation(m, id)) abort();
  } else if (type == kMessageResponseType) {
    MessageResponse m;
    std::memcpy(&m, data, sizeof m);
    Handshake hs;
    hs.remote_static = peer_pub;
    hs.Precompute(id);
    MessageInitiation init;
    if (!CreateInitiation(hs, id, 1, now, &init)) abort();
    if (ConsumeResponse(hs, id, m)) abort();
  } else if (type == kMessageCookieReplyType) {
    MessageCookieReply r;
    std::memcpy(&r, data, sizeof r);
    CookieGenerator gen;
    gen.Init(peer_pub);
    uint8_t msg[kMessageInitiationSize] = {};
    gen.AddMacs(msg, now);
    if (gen.ConsumeReply(r, now)) abort();
  } else if (type == kMessageTransportType) {
    ReplayFilter f;
    for (size_t i = 8; i + 8 <= size; i += 8) (void)f.ValidateCounter(LoadLE64(data + i), kRejectAfterMessages);
  }
  return 0;
}
