/*
 * Runs Compact on real stores holding a linear chain of 30 updates and checks which positions
 * survive. The fixture shares one fake clock between the store and the options, so advancing it
 * between commits decides which updates count as young. The typed tests cover the choice of target
 * and the option checks for both store types; the last test looks at the files on disk through
 * purge, grace period and deletion.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qka/aum_test_util.h"
#include "qka/chonk.h"
#include "qvtime/fake_clock.h"

namespace halvern::qka {
namespace {

template <typename T>
class CompactTest : public ::testing::Test {
 protected:
  CompactTest() : clock_(qvtime::FakeClock::New()), signer_(testutil::SeededNLKey(7)) {
    store_ = testutil::NewTestChonk<T>(dir_.path(), clock_);
    // Checkpoints at 0, 10 and 20.
    chain_ = testutil::LinearChain(30, 10, signer_);
    opts_.MinChain = 5;
    opts_.MinAge = 24 * kHour;
    opts_.Clock = clock_;
  }

  void Commit(size_t from, size_t to) {
    std::vector<AUM> part(chain_.begin() + static_cast<ptrdiff_t>(from), chain_.begin() + static_cast<ptrdiff_t>(to));
    // A failed assertion here returns from Commit only; the calling test goes on.
    ASSERT_FALSE(store_->CommitVerifiedAUMs(part));
  }
  AUMHash H(size_t i) const { return chain_[i].Hash(); }
  // Positions [from, to) are stored, the others not.
  void ExpectKept(size_t from, size_t to) {
    for (size_t i = 0; i < chain_.size(); ++i) {
      EXPECT_EQ(store_->AUM(H(i)).ok(), i >= from && i < to) << "position " << i;
    }
  }

  // Declared first so that it is destroyed last, after the store that works inside the directory.
  testutil::ScopedTempDir dir_;
  std::shared_ptr<qvtime::FakeClock> clock_;
  key::NLPrivate signer_;
  std::shared_ptr<T> store_;
  std::vector<AUM> chain_;
  CompactOptions opts_;
};

using StoreTypes = ::testing::Types<Mem, FS>;
TYPED_TEST_SUITE(CompactTest, StoreTypes);

// Positions 29 to 25 satisfy MinChain, then the search passes 24 to 21 and stops at checkpoint 20,
// which is 48 hours old against a MinAge of 24. Positions 0 to 19 go.
TYPED_TEST(CompactTest, OldChainIsCutAtTheCheckpointBeforeMinChain) {
  this->Commit(0, 30);
  this->clock_->Advance(48 * kHour);
  auto target = Compact(*this->store_, this->H(29), this->opts_);
  ASSERT_TRUE(target.ok()) << target.error().Message();
  EXPECT_EQ(*target, this->H(20));
  EXPECT_EQ(*this->store_->LastActiveAncestor(), std::optional<AUMHash>(this->H(20)));
  this->ExpectKept(20, 30);
}

// Positions 15 to 29 are committed after the clock moves and so are young. Checkpoint 20 is among
// them, and the search goes on to the old checkpoint at 10.
TYPED_TEST(CompactTest, YoungCheckpointIsPassed) {
  this->Commit(0, 15);
  this->clock_->Advance(48 * kHour);
  this->Commit(15, 30);
  auto target = Compact(*this->store_, this->H(29), this->opts_);
  ASSERT_TRUE(target.ok()) << target.error().Message();
  EXPECT_EQ(*target, this->H(10));
  this->ExpectKept(10, 30);
}

// The first choice is 20, but the young fork hangs from 5. The target moves to 5 and then back to
// the checkpoint at 0, so the whole chain stays.
TYPED_TEST(CompactTest, YoungForkMovesTheTargetBack) {
  this->Commit(0, 30);
  this->clock_->Advance(48 * kHour);
  const AUM fork[] = {testutil::AddKeyAUM(this->H(5), testutil::TrustedKey(testutil::SeededNLKey(8)), {this->signer_})};
  ASSERT_FALSE(this->store_->CommitVerifiedAUMs(fork));
  auto target = Compact(*this->store_, this->H(29), this->opts_);
  ASSERT_TRUE(target.ok()) << target.error().Message();
  EXPECT_EQ(*target, this->H(0));
  this->ExpectKept(0, 30);
  EXPECT_TRUE(this->store_->AUM(fork[0].Hash()).ok());
}

TYPED_TEST(CompactTest, OptionsMustBeSet) {
  this->Commit(0, 30);
  CompactOptions opts = this->opts_;
  opts.MinChain = 0;
  EXPECT_EQ(Compact(*this->store_, this->H(29), opts).error().Message(), "opts.MinChain must be set");
  opts = this->opts_;
  opts.MinAge = Duration(0);
  EXPECT_EQ(Compact(*this->store_, this->H(29), opts).error().Message(), "opts.MinAge must be set");
  // Rejected options must leave the store untouched.
  EXPECT_FALSE(this->store_->LastActiveAncestor()->has_value());
  this->ExpectKept(0, 30);
  EXPECT_EQ(CompactionDefaults().MinChain, 24u);
  EXPECT_EQ(CompactionDefaults().MinAge, 1209600 * kSecond);
}

class FSCompactTest : public CompactTest<FS> {};

TEST_F(FSCompactTest, PurgedFilesAreDeletedOnceMinAgeHasPassed) {
  Commit(0, 30);
  clock_->Advance(48 * kHour);
  ASSERT_TRUE(Compact(*store_, H(29), opts_).ok());
  struct stat st;
  for (size_t i = 0; i < 30; ++i) {
    const std::string path = store_->filename(H(i));
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << i;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fsHashInfo info;
    // The directory check above overwrote st, so the file is measured again before its size is
    // used.
    std::string data(static_cast<size_t>(::stat(path.c_str(), &st) == 0 ? st.st_size : 0), '\0');
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(data.data(), 1, data.size(), f), data.size());
    std::fclose(f);
    ASSERT_FALSE(info.Unserialize(testutil::Bytes(data)));
    EXPECT_EQ(info.PurgedUnix > 0, i < 20) << i;
  }

  // Within MinAge of the purge the files stay; after it they go.
  clock_->Advance(23 * kHour);
  // The cutoff is now one hour before the purge, so the files remain. Two hours later it lies one
  // hour after the purge and they are deleted.
  ASSERT_TRUE(Compact(*store_, H(29), opts_).ok());
  EXPECT_EQ(::stat(store_->filename(H(0)).c_str(), &st), 0);
  clock_->Advance(2 * kHour);
  auto target = Compact(*store_, H(29), opts_);
  ASSERT_TRUE(target.ok()) << target.error().Message();
  EXPECT_EQ(*target, H(20));
  for (size_t i = 0; i < 30; ++i) {
    EXPECT_EQ(::stat(store_->filename(H(i)).c_str(), &st) == 0, i >= 20) << i;
  }
  ExpectKept(20, 30);
  // A purged update can still come back, as new.
  Commit(0, 1);
  EXPECT_TRUE(store_->CommitTime(H(0))->Equal(clock_->Now()));
}

}  // namespace
}  // namespace halvern::qka
