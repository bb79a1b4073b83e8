// Runs handshakes between two fixed identities through the Noise and cookie
// functions, with the input choosing which bytes of each message to flip,
// when to ask for cookies and how far the clock moves between messages (so
// timestamps, the initiation rate limit and cookie expiry all come into
// play). Nothing may crash; a message whose authenticated bytes were changed
// is never accepted; an intact message always is; both sides derive the same
// keys. Arbitrary datagrams go to the parsers as well.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/wireguard/cookie.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/noise.h"
#include "platform/wireguard/replay.h"

namespace halvern::wireguard {
namespace {

using Packet = std::vector<uint8_t>;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  abort();
}

StaticIdentity FixedIdentity(uint8_t fill) {
  StaticIdentity id;
  id.private_key.fill(fill);
  id.private_key[0] &= 248;
  id.private_key[31] = (id.private_key[31] & 127) | 64;
  id.public_key = PublicKeyOf(id.private_key);
  id.has_key = true;
  return id;
}

// One side: its identity, its record of the other side, its cookie state.
struct Side {
  Side(const StaticIdentity& self, const StaticIdentity& other) : id(self) {
    hs.remote_static = other.public_key;
    hs.Precompute(id);
    checker.Init(id.public_key);
    generator.Init(other.public_key);
  }
  StaticIdentity id;
  Handshake hs;
  CookieChecker checker;
  CookieGenerator generator;
};

class Harness {
 public:
  explicit Harness(FuzzedDataProvider& in) : in_(in) {}

  void Run() {
    while (in_.remaining_bytes() > 0) {
      switch (in_.ConsumeIntegralInRange(0, 3)) {
        case 0: Handshake(); break;
        case 1: now_ = now_.Add(kMillisecond * (int64_t{1} << in_.ConsumeIntegralInRange(0, 22))); break;
        case 2: Raw(); break;
        case 3: under_load_ = in_.ConsumeBool(); break;
      }
    }
  }

 private:
  // Flips input-chosen bytes (or none).
  void Mutate(Packet& msg) {
    if (in_.ConsumeBool()) return;
    for (int i = in_.ConsumeIntegralInRange(1, 3); i > 0; i--) {
      msg[in_.ConsumeIntegralInRange<size_t>(0, msg.size() - 1)] ^= in_.ConsumeIntegralInRange<uint8_t>(1, 255);
    }
  }
  // True when a byte of [from, to) differs (flips of one byte may cancel).
  static bool Touched(const Packet& a, const Packet& b, size_t from, size_t to) {
    return std::memcmp(a.data() + from, b.data() + from, to - from) != 0;
  }

  void Handshake() {
    const uint8_t src[6] = {192, 0, 2, 1, 0x51, 0x82};  // the initiator's address in bind form
    MessageInitiation init;
    Check(CreateInitiation(a_.hs, a_.id, ++index_, now_, &init), "initiation not created");
    Packet msg(sizeof init);
    std::memcpy(msg.data(), &init, sizeof init);
    a_.generator.AddMacs(msg, now_);
    const Packet sent = msg;
    Mutate(msg);
    const bool mac1 = b_.checker.CheckMac1(msg);
    Check(mac1 == !Touched(sent, msg, 0, offsetof(MessageInitiation, mac2)), "mac1 verdict wrong");
    // Decryption is tried whatever mac1 says; the sender index is the one
    // field it does not authenticate.
    std::memcpy(&init, msg.data(), sizeof init);
    auto consumed = DecryptInitiation(init, b_.id);
    const bool forged = Touched(sent, msg, 0, 4) || Touched(sent, msg, 8, offsetof(MessageInitiation, mac1));
    Check(consumed.has_value() == !forged, "initiation verdict wrong");
    if (!mac1 || !consumed) return;
    Check(consumed->remote_static == a_.id.public_key, "wrong initiator");
    if (under_load_ && !b_.checker.CheckMac2(msg, src, now_)) {
      MessageCookieReply reply = b_.checker.CreateReply(msg, LoadLE32(init.sender), src, now_);
      Packet r(sizeof reply);
      std::memcpy(r.data(), &reply, sizeof reply);
      const Packet intact = r;
      Mutate(r);
      std::memcpy(&reply, r.data(), sizeof reply);
      // The receiver index is not authenticated; everything after it is.
      Check(a_.generator.ConsumeReply(reply, now_) == !Touched(intact, r, 8, r.size()), "cookie reply verdict wrong");
      return;
    }
    if (!AcceptInitiation(b_.hs, *consumed, now_)) return;  // not newer, or too soon

    MessageResponse resp;
    Check(CreateResponse(b_.hs, ++index_, &resp), "response not created");
    Packet rmsg(sizeof resp);
    std::memcpy(rmsg.data(), &resp, sizeof resp);
    b_.generator.AddMacs(rmsg, now_);
    const Packet rsent = rmsg;
    Mutate(rmsg);
    Check(a_.checker.CheckMac1(rmsg) == !Touched(rsent, rmsg, 0, offsetof(MessageResponse, mac2)),
          "response mac1 verdict wrong");
    std::memcpy(&resp, rmsg.data(), sizeof resp);
    const bool took = ConsumeResponse(a_.hs, a_.id, resp);
    // Callers dispatch on the type; the indices are not authenticated.
    Check(took == !Touched(rsent, rmsg, 12, offsetof(MessageResponse, mac1)), "response verdict wrong");
    if (!took) return;
    auto ka = DeriveSessionKeys(a_.hs), kb = DeriveSessionKeys(b_.hs);
    Check(ka && kb && ka->send == kb->recv && ka->recv == kb->send && ka->initiator && !kb->initiator,
          "sides derived different keys");
  }

  // Input bytes as a message of the type they name.
  void Raw() {
    Packet msg = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(0, 2048));
    switch (MessageType(msg.data(), msg.size())) {
      case kMessageInitiationType: {
        MessageInitiation m;
        std::memcpy(&m, msg.data(), sizeof m);
        (void)b_.checker.CheckMac2(msg, std::span<const uint8_t>(msg.data(), 6), now_);
        Check(!DecryptInitiation(m, b_.id), "random initiation decrypted");
        break;
      }
      case kMessageResponseType: {
        MessageResponse m;
        std::memcpy(&m, msg.data(), sizeof m);
        Check(!ConsumeResponse(a_.hs, a_.id, m), "random response accepted");
        break;
      }
      case kMessageCookieReplyType: {
        MessageCookieReply r;
        std::memcpy(&r, msg.data(), sizeof r);
        Check(!a_.generator.ConsumeReply(r, now_), "random cookie reply accepted");
        break;
      }
      case kMessageTransportType:
        for (size_t i = 8; i + 8 <= msg.size(); i += 8) (void)replay_.ValidateCounter(LoadLE64(msg.data() + i), kRejectAfterMessages);
        break;
    }
  }

  FuzzedDataProvider& in_;
  Side a_{FixedIdentity(0x11), FixedIdentity(0x22)};
  Side b_{FixedIdentity(0x22), FixedIdentity(0x11)};
  Time now_ = Time::Unix(1700000000, 0);
  uint32_t index_ = 0;
  bool under_load_ = false;
  ReplayFilter replay_;
};

}  // namespace
}  // namespace halvern::wireguard

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  halvern::wireguard::Harness(in).Run();
  return 0;
}
