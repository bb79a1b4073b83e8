/*
 * Drives DiscoKeys from a single thread and checks both the record it publishes and the log lines
 * it writes. The fixture collects those lines, so a test can tell a change from a refused update
 * by their number and reason.
 */
#include "wgengine/magicsock/disco_keys.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvern::magicsock {
namespace {

class DiscoKeysTest : public ::testing::Test {
 protected:
  // The sink writes to lines_, which is constructed after keys_; that works because DiscoKeys logs
  // only once a swap has succeeded.
  DiscoKeys keys_{logger::FromLines([this](std::string_view l) { lines_.emplace_back(l); }), "[peer]"};
  std::vector<std::string> lines_;
  const key::DiscoPublic k1_ = key::NewDisco().Public(), k2_ = key::NewDisco().Public(),
                         q_ = key::NewDisco().Public(), zero_{};
};

TEST_F(DiscoKeysTest, ControlKeyOnceThenUnchanged) {
  EXPECT_FALSE(keys_.UpdateControl(zero_));
  EXPECT_FALSE(keys_.Load());
  EXPECT_TRUE(keys_.UpdateControl(k1_));
  EXPECT_FALSE(keys_.UpdateControl(k1_));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("reason=controlClientUpdate"), std::string::npos) << lines_[0];
  EXPECT_EQ(keys_.Load()->Key(), k1_);
  EXPECT_EQ(keys_.Load()->Short(), k1_.ShortString());
}

// A new server key does not displace an active in-band key; the peer
// signing with it does.
TEST_F(DiscoKeysTest, InBandKeyStaysUntilThePeerUsesTheControlKey) {
  ASSERT_TRUE(keys_.UpdateControl(k1_));
  ASSERT_TRUE(keys_.UpdateQVMP(q_));
  EXPECT_EQ(keys_.Load()->Key(), q_);
  lines_.clear();
  ASSERT_TRUE(keys_.UpdateControl(k2_));
  EXPECT_EQ(keys_.Load()->Key(), q_);
  EXPECT_EQ(keys_.Load()->control_key, k2_);
  ASSERT_EQ(lines_.size(), 1u);
  // The line names the key in use, not the one updated, so q_ stands on both sides although k1_
  // gave way to k2_.
  EXPECT_NE(lines_[0].find("from " + q_.String() + " to " + q_.String() + ", qvmpActive=true -> true"),
            std::string::npos)
      << lines_[0];

  // Starts true to show that the call itself clears it.
  bool switched = true;
  auto [rec, ours] = keys_.CheckAndUpdate(q_, &switched);
  EXPECT_TRUE(ours);
  EXPECT_FALSE(switched);
  auto unknown = keys_.CheckAndUpdate(k1_, &switched);
  EXPECT_FALSE(unknown.second) << "a replaced key is no longer the peer's";
  auto seen = keys_.CheckAndUpdate(k2_, &switched);
  EXPECT_TRUE(seen.second);
  EXPECT_TRUE(switched);
  EXPECT_EQ(seen.first->Key(), k2_);
  EXPECT_NE(lines_.back().find("reason=keySeen"), std::string::npos) << lines_.back();
}

TEST_F(DiscoKeysTest, WithdrawingTheOnlyKeyLeavesNoRecord) {
  ASSERT_TRUE(keys_.UpdateQVMP(q_));
  EXPECT_FALSE(keys_.UpdateQVMP(q_));
  // No server key was set, so the withdrawal leaves both keys zero.
  ASSERT_TRUE(keys_.UpdateQVMP(zero_));
  EXPECT_FALSE(keys_.Load());
  bool switched = false;
  EXPECT_FALSE(keys_.CheckAndUpdate(q_, &switched).second);
}

}  // namespace
}  // namespace halvern::magicsock
