/*
 * Runs a common set of tests against the memory and the file store, then tests that concern only
 * the file store: layout, modes, damaged files, scans and concurrent use. The shared fixture
 * builds a chain of three updates and a fork on a fake clock, and most tests start by committing
 * them. Where the two stores differ on purpose, kFS picks the expectation. File tests often write
 * records directly to disk, which does not touch an index the store has already built.
 */
#include "qka/chonk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "base/sprintf.h"
#include "qka/aum_test_util.h"
#include "qvtime/fake_clock.h"

namespace halvern::qka {
namespace {

using ::testing::UnorderedElementsAreArray;

// A failed read is recorded as a test failure and yields an empty list, so the caller carries on.
std::vector<AUMHash> HeadHashes(Chonk& c) {
  auto heads = c.Heads();
  EXPECT_TRUE(heads.ok()) << heads.error().Message();
  return heads.ok() ? testutil::HashesOf(*heads) : std::vector<AUMHash>{};
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Replaces the whole content, so a shorter text leaves no tail of the old record behind.
void WriteFileBytes(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and leaves only the permissions.
  return st.st_mode & 0777;
}

template <typename T>
class ChonkStoreTest : public ::testing::Test {
 protected:
  static constexpr bool kFS = std::is_same_v<T, FS>;

  ChonkStoreTest() : clock_(qvtime::FakeClock::New()), signer_(testutil::SeededNLKey(1)) {
    store_ = testutil::NewTestChonk<T>(dir_.path(), clock_);
    // 0 <- 1 <- 2, and a fork 0 <- f.
    chain_ = testutil::LinearChain(3, 10, signer_);
    fork_ = testutil::AddKeyAUM(chain_[0].Hash(), testutil::TrustedKey(testutil::SeededNLKey(2)), {signer_});
  }

  // The fork goes in last, so the memory store lists H(1) before it among the children of H(0).
  // Four updates are stored afterwards.
  Error CommitAll() {
    HV_RETURN_IF_ERROR(store_->CommitVerifiedAUMs(chain_));
    const AUM f[] = {fork_};
    return store_->CommitVerifiedAUMs(f);
  }
  AUMHash H(size_t i) const { return chain_[i].Hash(); }

  // Declared ahead of store_, so the directory is destroyed after the store that uses it.
  testutil::ScopedTempDir dir_;
  std::shared_ptr<qvtime::FakeClock> clock_;
  key::NLPrivate signer_;
  std::shared_ptr<T> store_;
  std::vector<AUM> chain_;
  AUM fork_;
};

using StoreTypes = ::testing::Types<Mem, FS>;
TYPED_TEST_SUITE(ChonkStoreTest, StoreTypes);

TYPED_TEST(ChonkStoreTest, CommitsAndReads) {
  auto& s = *this->store_;
  auto missing = s.AUM(this->H(0));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error() == ErrNotExist());
  EXPECT_TRUE(HeadHashes(s).empty());
  // An Error converts to true on failure, so ASSERT_FALSE here means that the commit succeeded.
  ASSERT_FALSE(this->CommitAll());

  auto got = s.AUM(this->H(1));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, this->chain_[1]);
  auto children = s.ChildAUMs(this->H(0));
  ASSERT_TRUE(children.ok());
  const std::vector<AUMHash> child_hashes = testutil::HashesOf(*children);
  EXPECT_THAT(child_hashes, UnorderedElementsAreArray({this->H(1), this->fork_.Hash()}));
  if constexpr (TestFixture::kFS) {
    // A scan lists children by ascending hash text.
    EXPECT_LT(child_hashes[0].String(), child_hashes[1].String());
  } else {
    EXPECT_EQ(child_hashes[0], this->H(1));  // commit order
  }
  EXPECT_TRUE(s.ChildAUMs(this->H(2))->empty());
  EXPECT_THAT(HeadHashes(s), UnorderedElementsAreArray({this->H(2), this->fork_.Hash()}));
  EXPECT_THAT(*s.AllAUMs(), UnorderedElementsAreArray({this->H(0), this->H(1), this->H(2), this->fork_.Hash()}));
  // The clock has not moved since the commit. The file store records whole seconds, so equality
  // also needs a clock that starts on a full second.
  EXPECT_TRUE(s.CommitTime(this->H(2))->Equal(this->clock_->Now()));

  auto marker = s.LastActiveAncestor();
  ASSERT_TRUE(marker.ok());
  EXPECT_FALSE(marker->has_value());
  ASSERT_FALSE(s.SetLastActiveAncestor(this->H(1)));
  EXPECT_EQ(*s.LastActiveAncestor(), std::optional<AUMHash>(this->H(1)));
}

TYPED_TEST(ChonkStoreTest, PurgedUpdateIsInvisibleUntilCommittedAgain) {
  auto& s = *this->store_;
  ASSERT_FALSE(this->CommitAll());
  const Time created = this->clock_->Now();
  // Moving the clock separates the purge time from the creation time, so the checks below can tell
  // them apart.
  this->clock_->Advance(kHour);
  const AUMHash purged[] = {this->H(2)};
  ASSERT_FALSE(s.PurgeAUMs(purged));

  EXPECT_TRUE(s.AUM(this->H(2)).error() == ErrNotExist());
  EXPECT_TRUE(s.CommitTime(this->H(2)).error() == ErrNotExist());
  EXPECT_THAT(*s.AllAUMs(), UnorderedElementsAreArray({this->H(0), this->H(1), this->fork_.Hash()}));
  EXPECT_THAT(HeadHashes(s), UnorderedElementsAreArray({this->H(1), this->fork_.Hash()}));
  EXPECT_TRUE(s.ChildAUMs(this->H(1))->empty());
  if constexpr (TestFixture::kFS) {
    // The record stays, marked.
    fsHashInfo info;
    // Reads the file directly, since the store's own reads hide a purged record.
    ASSERT_FALSE(info.Unserialize(testutil::Bytes(ReadFileBytes(s.filename(this->H(2))))));
    EXPECT_EQ(info.PurgedUnix, this->clock_->Now().Unix());
    EXPECT_EQ(info.CreatedUnix, created.Unix());
  }

  this->clock_->Advance(kHour);
  const AUM again[] = {this->chain_[2]};
  ASSERT_FALSE(s.CommitVerifiedAUMs(again));
  EXPECT_TRUE(s.AUM(this->H(2)).ok());
  EXPECT_THAT(HeadHashes(s), UnorderedElementsAreArray({this->H(2), this->fork_.Hash()}));
  // The file store keeps the first creation time; the memory store forgot it.
  EXPECT_TRUE(s.CommitTime(this->H(2))->Equal(TestFixture::kFS ? created : this->clock_->Now()));
}

TYPED_TEST(ChonkStoreTest, PurgeOfAMissingHash) {
  auto& s = *this->store_;
  const AUM first[] = {this->chain_[0]};
  ASSERT_FALSE(s.CommitVerifiedAUMs(first));
  // The missing hash comes first, so the outcome for H(0) shows whether the store stopped or went
  // on.
  const AUMHash hashes[] = {this->H(1), this->H(0)};
  const Error err = s.PurgeAUMs(hashes);
  if constexpr (TestFixture::kFS) {
    EXPECT_EQ(err.Message(), Sprintf("reading 0 (%x): file does not exist", this->H(1)));
    // PurgeAUMs wraps the cause with %w, so it can still be recognised under the added text.
    EXPECT_TRUE(Is(err, ErrNotExist()));
    EXPECT_TRUE(s.AUM(this->H(0)).ok());  // stopped at the first
  } else {
    EXPECT_FALSE(err);
    EXPECT_FALSE(s.AUM(this->H(0)).ok());
  }
}

TYPED_TEST(ChonkStoreTest, RemoveAllEmptiesTheStore) {
  auto& s = *this->store_;
  ASSERT_FALSE(this->CommitAll());
  ASSERT_FALSE(s.SetLastActiveAncestor(this->H(0)));
  ASSERT_FALSE(s.RemoveAll());
  EXPECT_TRUE(HeadHashes(s).empty());
  EXPECT_TRUE(s.AllAUMs()->empty());
  EXPECT_FALSE(s.LastActiveAncestor()->has_value());
  EXPECT_TRUE(s.AUM(this->H(0)).error() == ErrNotExist());
  // Later commits work again.
  ASSERT_FALSE(this->CommitAll());
  EXPECT_EQ(s.AllAUMs()->size(), 4u);
}

class FSTest : public ChonkStoreTest<FS> {
 protected:
  std::string base() const { return store_->base(); }
};

TEST_F(FSTest, LayoutModesAndRecordKeys) {
  ASSERT_FALSE(CommitAll());
  ASSERT_FALSE(store_->SetLastActiveAncestor(H(0)));
  const std::string text = H(1).String();
  const std::string path = base() + "/" + text.substr(0, 2) + "/" + text;
  EXPECT_EQ(store_->filename(H(1)), path);
  EXPECT_EQ(ModeOf(base()), 0700u);
  EXPECT_EQ(ModeOf(base() + "/" + text.substr(0, 2)), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(base() + "/last_active_ancestor"), 0600u);
  const std::string marker = ReadFileBytes(base() + "/last_active_ancestor");
  const AUMHash h0 = H(0);
  EXPECT_EQ(marker, std::string(h0.bytes().begin(), h0.bytes().end()));

  // {2: update, 3: creation}; 4 only once purged.
  auto it = cbor::Decode(testutil::Bytes(ReadFileBytes(path)));
  ASSERT_TRUE(it.ok());
  // No purge yet, so key 4 is absent and the map has two pairs; the purge below makes it three.
  // The positions checked follow the order in which Serialize writes the keys.
  ASSERT_EQ(it->map.size(), 2u);
  EXPECT_EQ(it->map[0].first.u, 2u);
  EXPECT_EQ(it->map[1].first.u, 3u);
  EXPECT_EQ(static_cast<int64_t>(it->map[1].second.u), clock_->Now().Unix());
  const AUMHash purge[] = {H(1)};
  ASSERT_FALSE(store_->PurgeAUMs(purge));
  it = cbor::Decode(testutil::Bytes(ReadFileBytes(path)));
  ASSERT_EQ(it->map.size(), 3u);
  EXPECT_EQ(it->map[2].first.u, 4u);
}

TEST_F(FSTest, RejectsAFileWhoseUpdateHashesElsewhere) {
  ASSERT_FALSE(CommitAll());
  const std::string wrong = store_->filename(H(0));
  // The copied record decodes without trouble, so only the recomputed hash, H(1), gives the
  // mismatch away.
  WriteFileBytes(wrong, ReadFileBytes(store_->filename(H(1))));
  EXPECT_EQ(store_->AUM(H(0)).error().Message(),
            Sprintf("%s: AUM does not match file name hash %s", wrong, H(1)));
}

TEST_F(FSTest, DamagedFiles) {
  ASSERT_FALSE(CommitAll());
  WriteFileBytes(base() + "/last_active_ancestor", std::string(31, 'x'));
  EXPECT_EQ(store_->LastActiveAncestor().error().Message(), "stored hash is of wrong length: 31 != 32");

  // Refused before decoding, however it starts.
  WriteFileBytes(store_->filename(H(2)), std::string(kMaxRecordFileBytes + 1, '\xa0'));
  EXPECT_EQ(store_->AUM(H(2)).error().Message(), "record too large");
  // Announces a map of one pair, then ends after the key.
  WriteFileBytes(store_->filename(H(2)), "\xa1\x02");
  EXPECT_FALSE(store_->AUM(H(2)).ok());

  // Bytes after the record are ignored.
  fsHashInfo info;
  info.AUM = chain_[1];
  info.CreatedUnix = 5;
  std::vector<uint8_t> rec = info.Serialize();
  rec.push_back(0xff);
  WriteFileBytes(store_->filename(H(1)), std::string(rec.begin(), rec.end()));
  // Time 5 can only come from the rewritten record, which shows that it was decoded despite the
  // extra 0xff.
  EXPECT_TRUE(store_->CommitTime(H(1))->Equal(Time::Unix(5, 0)));
}

TEST_F(FSTest, CommitTimeFallsBackToModificationTime) {
  fsHashInfo info;
  info.AUM = chain_[0];
  // CreatedUnix is still 0, so the record carries no creation time.
  const std::vector<uint8_t> rec = info.Serialize();
  const std::string path = store_->filename(H(0));
  // Nothing has been committed, so the prefix directory must be made by hand.
  ASSERT_EQ(::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700), 0);
  WriteFileBytes(path, std::string(rec.begin(), rec.end()));
  // The second entry is the modification time. Only it has the 250 ns, so the expected value shows
  // that this time is used, with its nanoseconds.
  const struct timespec times[2] = {{1600000000, 0}, {1600000000, 250}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_TRUE(store_->CommitTime(H(0))->Equal(Time::Unix(1600000000, 250)));
  EXPECT_TRUE(store_->AUM(H(0)).ok());
}

TEST_F(FSTest, ScanSkipsWhatIsNotAnUpdate) {
  ASSERT_FALSE(CommitAll());
  // A name that is not a hash text is logged and skipped; files directly in
  // the base directory, even with a hash's name, are never read.
  ASSERT_EQ(::mkdir((base() + "/ZZ").c_str(), 0700), 0);
  WriteFileBytes(base() + "/ZZ/not-a-hash", "junk");
  WriteFileBytes(base() + "/" + AUMHash().String(), "junk");
  EXPECT_THAT(HeadHashes(*store_), UnorderedElementsAreArray({H(2), fork_.Hash()}));
  EXPECT_EQ(store_->AllAUMs()->size(), 4u);

  // A damaged record inside a prefix directory fails the scan.
  WriteFileBytes(store_->filename(H(1)), "junk");
  const AUM again[] = {chain_[0]};
  ASSERT_FALSE(store_->CommitVerifiedAUMs(again));  // drops the index
  auto heads = store_->Heads();
  ASSERT_FALSE(heads.ok());
  EXPECT_THAT(heads.error().Message(), ::testing::StartsWith(Sprintf("reading %x: ", H(1))));
}

TEST_F(FSTest, ChonkDirRefusesFiles) {
  const std::string file = dir_.path() + "/file";
  WriteFileBytes(file, "x");
  EXPECT_EQ(ChonkDir(file).error().Message(), Sprintf("chonk directory %q is a file", file));
  // The mkdir of the file itself passes as EEXIST, and the failure comes one level further down.
  EXPECT_EQ(ChonkDir(file + "/sub").error().Message(),
            Sprintf("creating chonk root dir: mkdir %s: Not a directory", file + "/sub"));
  auto nested = ChonkDir(dir_.path() + "/a/b/c");
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(ModeOf(dir_.path() + "/a/b/c"), 0700u);
}

// Readers of one file store race commits, purges and the index rebuilds
// they cause (run under ThreadSanitizer in CI).
TEST_F(FSTest, ConcurrentReadersAndWriters) {
  const std::vector<AUM> chain = testutil::LinearChain(30, 10, signer_);
  const AUM first[] = {chain[0]};
  // With chain[0] committed before the readers start and never purged, an empty list of heads
  // counts as a failure.
  ASSERT_FALSE(store_->CommitVerifiedAUMs(first));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    // r is captured by value because the loop goes on changing it while the thread runs.
    readers.emplace_back([&, r] {
      // Bounded, so that readers cannot starve the writer of the lock.
      for (int n = 0; n < 40 && !done.load(); ++n) {
        auto heads = store_->Heads();
        auto all = store_->AllAUMs();
        // r is 0 to 2, and the first update purged is chain[4], so these parents stay in the store
        // throughout.
        auto children = store_->ChildAUMs(chain[r].Hash());
        auto one = store_->AUM(chain[0].Hash());
        auto t = store_->CommitTime(chain[0].Hash());
        if (!heads.ok() || !all.ok() || !children.ok() || !one.ok() || !t.ok()) failures++;
        if (heads.ok() && heads->empty()) failures++;
      }
    });
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    const AUM next[] = {chain[i]};
    ASSERT_FALSE(store_->CommitVerifiedAUMs(next));
    // Purges the parent of the newest update at i = 5, 10, 15, 20 and 25, that is chain[4], [9],
    // [14], [19] and [24]. The newest update itself stays and is a head.
    if (i % 5 == 0) {
      const AUMHash purge[] = {chain[i - 1].Hash()};
      ASSERT_FALSE(store_->PurgeAUMs(purge));
    }
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Of 30 updates, 29 / 5 = 5 were purged, which leaves 25.
  EXPECT_EQ(store_->AllAUMs()->size(), chain.size() - (chain.size() - 1) / 5);
}

}  // namespace
}  // namespace halvern::qka
