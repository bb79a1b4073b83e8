/*
 * Stresses lookups of challenge certificates on three threads while the main thread issues for the
 * same name, then lets a background renewal run into Shutdown. It checks little beyond success and
 * the number of orders; its worth lies in the interleaving, above all under a thread sanitizer.
 */
#include <atomic>
#include <thread>

#include "feature/acme/cert_test_util.h"
#include "gtest/gtest.h"

namespace halvern::acme {
namespace {

// Issuance offering and withdrawing challenge certificates while handshakes
// look them up, then a shutdown while a background renewal runs.
TEST(IssueRace, IssuanceAgainstHandshakesAndShutdown) {
  acmetest::TestCA ca;
  acmetest::ScopedRoots roots(ca.RootPath());
  acmetest::FakeAuthority authority(ca);
  auto b = std::make_shared<acmetest::FakeCertBackend>(std::vector<std::string>{"a.x.com"}, Time::Now().Add(kMinute));
  b->Funnel("a.x.com");
  auto ext = std::make_unique<extension>(logger::Discard);
  acmetest::UseFakeAuthority(*ext, authority);
  acmetest::TestCA::Leaf leaf = ca.Issue({"a.x.com"}, 1);
  ASSERT_FALSE((*b->CertStore())->WriteTLSCertAndKey("a.x.com", leaf.cert_pem, leaf.key_pem));

  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::vector<std::thread> handshakes;
  for (int i = 0; i < 3; ++i) {
    handshakes.emplace_back([&] {
      while (!stop) {
        if (ext->getACMETLSALPNCert("a.x.com", {std::string(kALPNProto)})) seen++;
        std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < 3; ++i) {
    // 400 days is more than a stored pair has left, so every round orders again.
    Result<TLSCertKeyPair> r = ext->getCertPEMWithValidity(Background(), b, "a.x.com", 400 * kDay);
    EXPECT_TRUE(r.ok()) << r.error().Message();
  }
  // A due renewal in the background, and a shutdown racing it.
  {
    MutexLock lk(authority.mu);
    authority.days = 1;
  }
  b->clock->Advance(20 * kHour);
  (void)ext->getCertPEMWithValidity(Background(), b, "a.x.com", 400 * kDay);
  b->clock->Advance(20 * kHour);
  std::thread shut([&] { (void)ext->Shutdown(); });
  (void)ext->getCertPEMWithValidity(Background(), b, "a.x.com", Duration::zero());
  shut.join();
  (void)ext->Shutdown();
  // The lookup threads use ext, so they are stopped and joined before it is destroyed.
  stop = true;
  for (auto& t : handshakes) t.join();
  ext.reset();
  // A lower bound: the first loop accounts for three orders, and how many follow depends on the
  // race.
  EXPECT_GE(authority.Seen().orders, 3);
}

}  // namespace
}  // namespace halvern::acme
