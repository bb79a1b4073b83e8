#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "base/hex.h"
#include "platform/wireguard/allowed_ips.h"
#include "platform/wireguard/cookie.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/fake_peer_test_util.h"
#include "platform/wireguard/handshake_queue.h"
#include "platform/wireguard/noise.h"
#include "platform/wireguard/ratelimiter.h"
#include "platform/wireguard/replay.h"

namespace halvern::wireguard {
namespace {

Key KeyFromHex(std::string_view h) {
  Key k{};
  for (size_t i = 0; i < 32; i++) k[i] = uint8_t(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
  return k;
}

TEST(CryptoTest, KnownAnswers) {
  uint8_t h[32];
  Hash(h, {AsBytes("ab"), AsBytes("c")});
  EXPECT_EQ(HexEncode(Bytes(h, 32)), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // RFC 7748 section 5.2, first X25519 vector.
  Key scalar = KeyFromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  Key point = KeyFromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  uint8_t ss[32];
  ASSERT_TRUE(SharedSecret(ss, scalar, point));
  EXPECT_EQ(HexEncode(Bytes(ss, 32)), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // A low-order point gives the all-zero secret, which is refused.
  EXPECT_FALSE(SharedSecret(ss, scalar, Key{}));
  // TAI64N: 2^62 + 10 + seconds, then nanoseconds, big-endian.
  auto ts = Tai64n(Time::Unix(1, 2));
  EXPECT_EQ(HexEncode(Bytes(ts)), "400000000000000b00000002");
}

TEST(CryptoTest, AeadRoundTripAndTamper) {
  Key k = NewPrivateKey();
  std::string msg = "attack at dawn";
  std::vector<uint8_t> ct(msg.size() + kAeadTagSize);
  AeadSeal(ct.data(), k.data(), 7, AsBytes(msg), AsBytes("ad"));
  std::vector<uint8_t> pt(msg.size());
  ASSERT_TRUE(AeadOpen(pt.data(), k.data(), 7, ct, AsBytes("ad")));
  EXPECT_EQ(std::string(pt.begin(), pt.end()), msg);
  EXPECT_FALSE(AeadOpen(pt.data(), k.data(), 8, ct, AsBytes("ad")));
  EXPECT_FALSE(AeadOpen(pt.data(), k.data(), 7, ct, AsBytes("xx")));
  ct[0] ^= 1;
  EXPECT_FALSE(AeadOpen(pt.data(), k.data(), 7, ct, AsBytes("ad")));
}

// A thread keeps contexts for the keys it used last: sealing and opening under
// more keys than it keeps, interleaved and revisited, after a failed open,
// must match an independent implementation every time.
TEST(CryptoTest, AeadAcrossManyKeysMatchesReference) {
  std::vector<Key> keys;
  for (int i = 0; i < 6; i++) keys.push_back(NewPrivateKey());
  std::string msg(100, 'x');
  uint64_t counter = 0;
  for (int round = 0; round < 3; round++) {
    for (size_t i : {0, 1, 0, 2, 3, 4, 5, 1, 0}) {
      counter++;
      std::vector<uint8_t> ct(msg.size() + kAeadTagSize), want(ct.size());
      AeadSeal(ct.data(), keys[i].data(), counter, AsBytes(msg), Bytes());
      uint8_t nonce[12] = {};
      StoreLE64(nonce + 4, counter);
      unsigned long long n = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(want.data(), &n, AsBytes(msg).data(), msg.size(), nullptr, 0,
                                                nullptr, nonce, keys[i].data());
      ASSERT_EQ(HexEncode(ct), HexEncode(want)) << "key " << i << " counter " << counter;
      std::vector<uint8_t> pt(msg.size());
      EXPECT_FALSE(AeadOpen(pt.data(), keys[(i + 1) % keys.size()].data(), counter, ct, Bytes()));
      ASSERT_TRUE(AeadOpen(pt.data(), keys[i].data(), counter, ct, Bytes()));
      EXPECT_EQ(std::string(pt.begin(), pt.end()), msg);
    }
  }
}

TEST(ReplayFilterTest, WindowEdges) {
  constexpr uint64_t W = kReplayWindowSize;
  struct Case {
    std::vector<uint64_t> accepted_before;
    uint64_t counter;
    bool want;
  };
  const Case cases[] = {
      {{}, 0, true},
      {{0}, 0, false},
      {{5}, 3, true},
      {{5, 3}, 3, false},
      {{W + 10}, 10, true},       // exactly the window's width behind
      {{W + 10}, 9, false},       // one further
      {{W + 10, 10}, 10, false},  // oldest slot remembered
      {{1}, W + 1000, true},      // a large jump forward
      {{W * 3}, W * 3 - 1, true},
      {{10}, kRejectAfterMessages, false},
      {{10}, kRejectAfterMessages - 1, true},
  };
  for (const auto& c : cases) {
    ReplayFilter f;
    for (uint64_t a : c.accepted_before) ASSERT_TRUE(f.ValidateCounter(a, kRejectAfterMessages));
    EXPECT_EQ(f.ValidateCounter(c.counter, kRejectAfterMessages), c.want) << "counter " << c.counter;
  }
}

TEST(ReplayFilterTest, EveryCounterOnceUnderReordering) {
  ReplayFilter f;
  // Counters 0..19999 in blocks delivered back to front.
  int accepted = 0;
  for (uint64_t block = 0; block < 20000; block += 100) {
    for (uint64_t i = 100; i-- > 0;) accepted += f.ValidateCounter(block + i, kRejectAfterMessages);
    for (uint64_t i = 0; i < 100; i++) EXPECT_FALSE(f.ValidateCounter(block + i, kRejectAfterMessages));
  }
  EXPECT_EQ(accepted, 20000);
  // Bits of slots reused after the window moves on must not linger.
  f.Reset();
  EXPECT_TRUE(f.ValidateCounter(64, kRejectAfterMessages));
  EXPECT_TRUE(f.ValidateCounter(64 + kReplayBitmapBits, kRejectAfterMessages));
  EXPECT_TRUE(f.ValidateCounter(65 + kReplayBitmapBits, kRejectAfterMessages));
}

// What the window refuses before a message is opened is what it would
// refuse after: counters in a random walk forward and back, each asked
// before it is recorded.
TEST(ReplayFilterTest, RefusesAsValidateWould) {
  ReplayFilter f;
  std::mt19937_64 rng(7);
  uint64_t top = 0;
  int refused = 0;
  for (int i = 0; i < 200000; i++) {
    const uint64_t back = rng() % (2 * kReplayBitmapBits);
    const uint64_t c = rng() % 4 == 0 ? top + rng() % 300 : (top > back ? top - back : 0);
    top = std::max(top, c);
    const bool refuses = f.Refuses(c, kRejectAfterMessages);
    ASSERT_EQ(refuses, !f.ValidateCounter(c, kRejectAfterMessages)) << "counter " << c << " at step " << i;
    refused += refuses;
  }
  EXPECT_GT(refused, 10000);
  EXPECT_TRUE(f.Refuses(kRejectAfterMessages, kRejectAfterMessages));
}

TEST(AllowedIPsTest, LongestPrefixMatch) {
  AllowedIPs t;
  auto p1 = FakePeer();
  auto p2 = FakePeer();
  using netip::MustParseAddr;
  using netip::MustParsePrefix;
  t.Set(p1, {MustParsePrefix("10.0.0.0/8"), MustParsePrefix("fd00::/8"), MustParsePrefix("0.0.0.0/0")});
  t.Set(p2, {MustParsePrefix("10.1.2.0/24"), MustParsePrefix("fd00::1/128"), MustParsePrefix("10.9.9.9/32")});
  auto s = t.Load();
  struct Case {
    const char* addr;
    Peer* want;
  } cases[] = {
      {"10.1.2.3", p2.get()}, {"10.1.3.3", p1.get()}, {"10.9.9.9", p2.get()},  {"10.9.9.8", p1.get()},
      {"8.8.8.8", p1.get()},  {"fd00::1", p2.get()},  {"fd00::2", p1.get()},   {"fe80::1", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(s->Lookup(MustParseAddr(c.addr)), c.want) << c.addr;
  auto v4 = MustParseAddr("10.1.2.3").As4();
  EXPECT_EQ(s->Lookup4(v4.data()), p2.get());
  auto v6 = MustParseAddr("fd00::2").As16();
  EXPECT_EQ(s->Lookup16(v6.data()), p1.get());
  // A prefix taken by another peer moves; a removed peer routes nothing.
  t.Set(p2, {MustParsePrefix("10.0.0.0/8")});
  EXPECT_EQ(t.Load()->Lookup(MustParseAddr("10.1.3.3")), p2.get());
  EXPECT_EQ(t.PrefixesOf(p1.get()).size(), 2u);
  t.RemovePeer(p2.get());
  EXPECT_EQ(t.Load()->Lookup(MustParseAddr("10.1.2.3")), p1.get());
  EXPECT_TRUE(t.PrefixesOf(p2.get()).empty());
  // The old snapshot is unchanged.
  EXPECT_EQ(s->Lookup(MustParseAddr("10.1.2.3")), p2.get());
}

TEST(NoiseTest, HandshakeDerivesMatchingKeysAndRejectsReplay) {
  StaticIdentity i, r;
  i.private_key = NewPrivateKey();
  i.public_key = PublicKeyOf(i.private_key);
  i.has_key = true;
  r.private_key = NewPrivateKey();
  r.public_key = PublicKeyOf(r.private_key);
  r.has_key = true;
  Key psk = NewPrivateKey();
  Handshake hi, hr;
  hi.remote_static = r.public_key;
  hi.preshared_key = psk;
  hi.Precompute(i);
  hr.remote_static = i.public_key;
  hr.preshared_key = psk;
  hr.Precompute(r);

  Time now = Time::Unix(1700000000, 0);
  MessageInitiation init;
  ASSERT_TRUE(CreateInitiation(hi, i, 11, now, &init));
  auto c = DecryptInitiation(init, r);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->remote_static, i.public_key);
  ASSERT_TRUE(AcceptInitiation(hr, *c, now));
  MessageResponse resp;
  ASSERT_TRUE(CreateResponse(hr, 22, &resp));
  ASSERT_TRUE(ConsumeResponse(hi, i, resp));
  auto ki = DeriveSessionKeys(hi), kr = DeriveSessionKeys(hr);
  ASSERT_TRUE(ki && kr);
  EXPECT_EQ(ki->send, kr->recv);
  EXPECT_EQ(ki->recv, kr->send);
  EXPECT_EQ(ki->remote_index, 22u);
  EXPECT_EQ(kr->remote_index, 11u);
  EXPECT_TRUE(ki->initiator);
  EXPECT_FALSE(kr->initiator);

  // The same initiation again (an old timestamp) is refused, later too.
  EXPECT_FALSE(AcceptInitiation(hr, *c, now.Add(kSecond)));
  // A wrong preshared key fails the response.
  Handshake hi2 = Handshake{};
  hi2.remote_static = r.public_key;
  hi2.Precompute(i);
  ASSERT_TRUE(CreateInitiation(hi2, i, 12, now.Add(kSecond), &init));
  auto c2 = DecryptInitiation(init, r);
  ASSERT_TRUE(c2 && AcceptInitiation(hr, *c2, now.Add(kSecond)));
  ASSERT_TRUE(CreateResponse(hr, 23, &resp));
  EXPECT_FALSE(ConsumeResponse(hi2, i, resp));
  // A flipped bit in the encrypted static key fails the initiation.
  init.encrypted_static[3] ^= 1;
  EXPECT_FALSE(DecryptInitiation(init, r).has_value());
}

TEST(CookieTest, Mac1Mac2AndReply) {
  Key pub = PublicKeyOf(NewPrivateKey());
  CookieChecker checker;
  checker.Init(pub);
  CookieGenerator gen;
  gen.Init(pub);
  Time now = Time::Unix(1700000000, 0);
  std::array<uint8_t, kMessageInitiationSize> msg{};
  msg[0] = 1;
  gen.AddMacs(msg, now);
  EXPECT_TRUE(checker.CheckMac1(msg));
  std::string src = "\x0a\x00\x00\x01\xca\x6c";
  EXPECT_FALSE(checker.CheckMac2(msg, AsBytes(src), now));
  auto reply = checker.CreateReply(msg, 7, AsBytes(src), now);
  EXPECT_EQ(LoadLE32(reply.receiver), 7u);
  ASSERT_TRUE(gen.ConsumeReply(reply, now));
  // The reply answers one message only.
  EXPECT_FALSE(gen.ConsumeReply(reply, now));
  gen.AddMacs(msg, now);
  EXPECT_TRUE(checker.CheckMac1(msg));
  EXPECT_TRUE(checker.CheckMac2(msg, AsBytes(src), now));
  EXPECT_FALSE(checker.CheckMac2(msg, AsBytes("other"), now));
  // After the secret rotates the old cookie no longer counts.
  EXPECT_FALSE(checker.CheckMac2(msg, AsBytes(src), now.Add(kCookieRefreshTime)));
  msg[5] ^= 1;
  EXPECT_FALSE(checker.CheckMac1(msg));
}

TEST(RateLimiterTest, BucketPerSource) {
  using netip::MustParseAddr;
  RateLimiter rl;
  Time t = Time::Unix(1700000000, 0);
  auto burst = [&](std::string_view ip) {
    int n = 0;
    while (rl.Allow(MustParseAddr(ip), t) && n < 100) n++;
    return n;
  };
  EXPECT_EQ(burst("192.0.2.1"), RateLimiter::kBurst);
  // Other sources keep their own buckets; an IPv6 /64 is one source, and a
  // mapped IPv4 address is the address itself.
  EXPECT_EQ(burst("192.0.2.2"), RateLimiter::kBurst);
  EXPECT_EQ(burst("::ffff:192.0.2.1"), 0);
  EXPECT_EQ(burst("2001:db8:1:2::1"), RateLimiter::kBurst);
  EXPECT_EQ(burst("2001:db8:1:2:ffff::9"), 0);
  EXPECT_EQ(burst("2001:db8:1:3::1"), RateLimiter::kBurst);
  // Tokens accrue at the sustained rate and cap at the burst.
  t = t.Add(kSecond / RateLimiter::kPerSecond);
  EXPECT_EQ(burst("192.0.2.1"), 1);
  t = t.Add(kMinute);
  EXPECT_EQ(burst("192.0.2.1"), RateLimiter::kBurst);
}

TEST(RateLimiterTest, FullTableRefusesNewSourcesUntilIdleOnesGo) {
  using netip::MustParseAddr;
  RateLimiter rl(2);
  Time t = Time::Unix(1700000000, 0);
  EXPECT_TRUE(rl.Allow(MustParseAddr("192.0.2.1"), t));
  EXPECT_TRUE(rl.Allow(MustParseAddr("192.0.2.2"), t));
  EXPECT_FALSE(rl.Allow(MustParseAddr("192.0.2.3"), t));
  EXPECT_TRUE(rl.Allow(MustParseAddr("192.0.2.1"), t));
  EXPECT_TRUE(rl.Allow(MustParseAddr("192.0.2.3"), t.Add(kSecond)));
}

TEST(HandshakeQueueTest, OneSourceHoldsOnlyItsShare) {
  HandshakeQueue q(64);  // a share of 4
  auto msg = [](std::string_view ip) {
    HandshakeMessage m;
    m.source = SourceKeyOf(netip::MustParseAddr(ip));
    return m;
  };
  for (int i = 0; i < 4; i++) EXPECT_EQ(q.TryPush(msg("192.0.2.1")), HandshakeQueue::Push::kQueued);
  EXPECT_EQ(q.TryPush(msg("192.0.2.1")), HandshakeQueue::Push::kSourceShareUsed);
  EXPECT_EQ(q.TryPush(msg("192.0.2.2")), HandshakeQueue::Push::kQueued);
  HandshakeMessage m;
  ASSERT_TRUE(q.Pop(&m));
  EXPECT_EQ(q.TryPush(msg("192.0.2.1")), HandshakeQueue::Push::kQueued);
  // A full queue refuses everyone, and gives back the share it counted.
  HandshakeQueue small(2);
  EXPECT_EQ(small.TryPush(msg("192.0.2.1")), HandshakeQueue::Push::kQueued);
  EXPECT_EQ(small.TryPush(msg("192.0.2.2")), HandshakeQueue::Push::kQueued);
  EXPECT_EQ(small.TryPush(msg("192.0.2.3")), HandshakeQueue::Push::kFull);
  ASSERT_TRUE(small.Pop(&m));
  EXPECT_EQ(small.TryPush(msg("192.0.2.3")), HandshakeQueue::Push::kQueued);
  small.Close();
  ASSERT_TRUE(small.Pop(&m));
  ASSERT_TRUE(small.Pop(&m));
  EXPECT_FALSE(small.Pop(&m));
}

// Responses to our own initiations skip the source's share, and come out
// first; a closed queue still hands out both lanes before it reports the end.
TEST(HandshakeQueueTest, OwnResponsesHaveTheirOwnLaneFirst) {
  HandshakeQueue q(64);  // a share of 4
  auto msg = [](uint8_t tag, bool own) {
    HandshakeMessage m;
    m.source = SourceKeyOf(netip::MustParseAddr("192.0.2.1"));
    m.data[0] = tag;
    m.own_response = own;
    return m;
  };
  for (uint8_t i = 0; i < 4; i++) EXPECT_EQ(q.TryPush(msg(i, false)), HandshakeQueue::Push::kQueued);
  EXPECT_EQ(q.TryPush(msg(9, false)), HandshakeQueue::Push::kSourceShareUsed);
  EXPECT_EQ(q.TryPush(msg(100, true)), HandshakeQueue::Push::kQueued);
  HandshakeMessage m;
  ASSERT_TRUE(q.Pop(&m));
  EXPECT_EQ(m.data[0], 100);
  EXPECT_EQ(q.TryPush(msg(101, true)), HandshakeQueue::Push::kQueued);
  q.Close();
  std::vector<int> rest;
  while (q.Pop(&m)) rest.push_back(m.data[0]);
  EXPECT_EQ(rest, (std::vector<int>{101, 0, 1, 2, 3}));
}

}  // namespace
}  // namespace halvern::wireguard
