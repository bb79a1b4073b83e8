/*
 * Drives the manager's receiving side through real files in a temporary root and checks both what
 * calls return and what is left on disk. Tests build a manager with make and mostly store bodies
 * with put. The root, the in-memory state store and the fake clock belong to the fixture, so a
 * second manager made in one test works over the first one's files. Where puts must overlap, a
 * gateBody holds them open while the test thread looks on; the gate is then released and the
 * thread joined before its result is read.
 */
#include "feature/corvdrop/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/sprintf.h"
#include "feature/corvdrop/corvdrop_test_util.h"
#include "ipn/store/mem/mem.h"
#include "qvtime/fake_clock.h"
#include "util/rofs/rofs.h"

namespace halvern::corvdrop {
namespace {

// A small disk: its free space is what the root's files leave of its
// capacity.
class spaceOps final : public FileOps {
 public:
  spaceOps(std::string root, uint64_t capacity) : root_(root), fs_(std::move(root)), capacity_(capacity) {}
  Result<std::vector<std::string>> ListFiles() override { return fs_.ListFiles(); }
  Result<std::unique_ptr<OSFile>> OpenReader(std::string_view n) override { return fs_.OpenReader(n); }
  Result<std::pair<std::unique_ptr<OSFile>, std::string>> OpenWriter(std::string_view n, int64_t o, mode_t m) override {
    return fs_.OpenWriter(n, o, m);
  }
  Error Remove(std::string_view n) override { return fs_.Remove(n); }
  Result<std::string> Rename(std::string_view o, std::string_view n) override { return fs_.Rename(o, n); }
  Result<FileStat> Stat(std::string_view n) override { return fs_.Stat(n); }
  Result<uint64_t> AvailableBytes() override {
    // Summed afresh on each call, partials and sender records included, so free space shrinks as a
    // put writes. A file that vanishes between listing and sizing is left out, and a root that
    // cannot be opened counts as empty.
    uint64_t used = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_, ec)) {
      const uintmax_t n = e.file_size(ec);
      if (!ec) used += n;
    }
    // The subtraction is unsigned and would wrap to a huge free space once the files outgrow the
    // capacity: 8 bytes stored on a capacity of 5 must give 0.
    return used < capacity_ ? capacity_ - used : 0;
  }

 private:
  // Declared before fs_ because members are initialised in declaration order: root must be copied
  // here before the constructor moves it into fs_.
  const std::string root_;
  fsFileOps fs_;
  const uint64_t capacity_;
};

class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<manager> make(bool direct = false, std::shared_ptr<FileOps> ops = nullptr) {
    managerOptions o;
    // Puts run on threads of their own in some tests, so log lines are appended under mu_. The
    // callback keeps a pointer to the fixture, which outlives the managers held in a test body.
    o.Logf = logger::FromLines([this](std::string_view l) {
      MutexLock lk(mu_);
      logs_.emplace_back(l);
    });
    o.Clock = clock_;
    o.State = store_;
    o.DirectFileMode = direct;
    o.fileOps = ops ? ops : std::make_shared<fsFileOps>(root_.dir());
    return manager::New(o);
  }
  // A length of -2 stands for the size of data. Other values pass through unchanged: -1 declares
  // an unknown length, and a length above the data's size makes a body that ends early.
  Result<int64_t> put(manager& m, const std::string& id, const std::string& name, const std::string& data,
                      int64_t offset = 0, int64_t length = -2) {
    auto body = httpapi::StringBody(data);
    return m.PutFile(id, name, *body, offset, length == -2 ? static_cast<int64_t>(data.size()) : length);
  }
  TempRoot root_;
  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
  std::shared_ptr<ipn::StateStore> store_ = std::make_shared<ipn::store::mem::Store>();
  Mutex mu_;
  std::vector<std::string> logs_ HV_GUARDED_BY(mu_);
};

TEST_F(ManagerTest, PutWritesFileSenderRecordAndReceivedKey) {
  auto m = make();
  auto n = put(*m, "n123", "a.txt", "hello");
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 5);
  EXPECT_EQ(root_.read("a.txt"), "hello");
  EXPECT_EQ(root_.read("a.txt.velmora-sender"), "123");
  // The mark is a single byte of value 1, not the digit.
  EXPECT_EQ(*store_->ReadState("_corvdrop-received"), std::string("\x01", 1));
  auto wf = m->WaitingFiles();
  ASSERT_TRUE(wf.ok());
  ASSERT_EQ(wf->size(), 1u);
  EXPECT_EQ((*wf)[0].Name, "a.txt");
  EXPECT_EQ((*wf)[0].Size, 5);
  EXPECT_EQ((*wf)[0].SenderID, "123");
  EXPECT_TRUE(m->HasFilesWaiting());
  EXPECT_EQ(put(*m, "n1", "bad.partial", "x").error(), ErrInvalidFileName());
}

TEST_F(ManagerTest, SameNameFromOnePeerTwiceAtOnceIsRefused) {
  auto m = make();
  gateBody first("abc", "def");
  // Starts as an error, so the check after the join fails if the thread never stored a result.
  Result<int64_t> r1 = Error::New("not run");
  std::thread t([&] { r1 = m->PutFile("n1", "f.txt", first, 0, 6); });
  first.WaitReached();
  // The first put is still held after "abc". Both would use the partial f.txt.n1.partial, so the
  // second is refused instead of mixing its bytes in.
  auto r2 = put(*m, "n1", "f.txt", "zzzzzz");
  EXPECT_EQ(r2.error(), ErrFileExists());
  first.Release();
  t.join();
  ASSERT_TRUE(r1.ok()) << r1.error().Message();
  EXPECT_EQ(root_.read("f.txt"), "abcdef");
  EXPECT_FALSE(root_.exists("f.txt.n1.partial"));
}

TEST_F(ManagerTest, SameNameFromTwoPeers) {
  auto m = make();
  ASSERT_TRUE(put(*m, "n1", "f.txt", "one").ok());
  ASSERT_TRUE(put(*m, "n2", "f.txt", "two").ok());
  ASSERT_TRUE(put(*m, "n3", "f.txt", "one").ok());  // equal to the first: one file
  auto wf = m->WaitingFiles();
  ASSERT_TRUE(wf.ok());
  ASSERT_EQ(wf->size(), 2u);
  // The list is in name order, and a space sorts before a dot, so the numbered name comes first.
  EXPECT_EQ((*wf)[0].Name, "f (1).txt");
  EXPECT_EQ((*wf)[0].SenderID, "2");
  EXPECT_EQ((*wf)[1].Name, "f.txt");
  EXPECT_EQ(root_.read("f (1).txt"), "two");
}

TEST_F(ManagerTest, ShortPutKeepsItsPartialAndResumes) {
  auto m = make();
  auto r = put(*m, "n1", "f.bin", "abc", 0, 6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "copied 3 bytes; expected 6");
  EXPECT_EQ(root_.read("f.bin.n1.partial"), "abc");
  struct stat st;
  ASSERT_EQ(::stat(root_.path("f.bin.n1.partial").c_str(), &st), 0);
  // Only the owner may read or write an unfinished file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto parts = m->PartialFiles("n1");
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(*parts, std::vector<std::string>{"f.bin.n1.partial"});
  EXPECT_TRUE(m->PartialFiles("n2")->empty());
  // Beyond the partial: refused, the partial unchanged.
  EXPECT_FALSE(put(*m, "n1", "f.bin", "zz", 4, 2).ok());
  EXPECT_EQ(root_.read("f.bin.n1.partial"), "abc");
  // Resumes at 3, exactly the partial's size. The result is the size of the whole file, 3 + 3 = 6,
  // not the bytes copied by this call.
  auto done = put(*m, "n1", "f.bin", "def", 3, 3);
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_EQ(*done, 6);
  EXPECT_EQ(root_.read("f.bin"), "abcdef");
}

TEST_F(ManagerTest, OffsetZeroOverALongerPartial) {
  auto m = make();
  // Ten old bytes under a three-byte put: writing in place without cutting the rest would leave
  // "new3456789".
  root_.write("g.bin.n1.partial", "0123456789");
  ASSERT_TRUE(put(*m, "n1", "g.bin", "new").ok());
  EXPECT_EQ(root_.read("g.bin"), "new");
}

TEST_F(ManagerTest, SenderIDTable) {
  auto m = make();
  // One leading n is removed and no more: "nn1" keeps its second n, and "x1" has none to lose.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"n123", "123"}, {"nn1", "n1"}, {"x1", "x1"}};
  int i = 0;
  for (const auto& [id, want] : cases) {
    const std::string name = "s" + std::to_string(i++);
    ASSERT_TRUE(put(*m, id, name, "x").ok());
    EXPECT_EQ(root_.read(name + ".velmora-sender"), want) << id;
  }
  ASSERT_TRUE(put(*m, "", "anon", "x").ok());
  EXPECT_FALSE(root_.exists("anon.velmora-sender"));
  // A shorter ID over a longer record leaves exactly the shorter one.
  root_.write("t.velmora-sender", "123456789");
  // Writing "12" over the old record without truncating it would leave "123456789", still the old
  // sender.
  ASSERT_TRUE(put(*m, "n12", "t", "x").ok());
  EXPECT_EQ(root_.read("t.velmora-sender"), "12");
}

TEST_F(ManagerTest, HashPartialFileBlocks) {
  auto m = make();
  auto none = m->HashPartialFile("n1", "missing");
  ASSERT_TRUE(none.ok());
  // A missing partial is not an error. It has no blocks, which first() reports just as it reports
  // the end of a real file.
  EXPECT_FALSE(none->first().value().has_value());
  root_.write("big.n1.partial", std::string(65537, 'q'));
  auto hp = m->HashPartialFile("n1", "big");
  ASSERT_TRUE(hp.ok());
  // Each call yields the next block: 65537 bytes make one of 65536, one of 1, then an empty
  // optional.
  auto b1 = hp->first();
  auto b2 = hp->first();
  auto b3 = hp->first();
  hp->second();
  ASSERT_TRUE(b1.ok() && *b1 && b2.ok() && *b2 && b3.ok());
  EXPECT_EQ((*b1)->Size, 65536);
  EXPECT_EQ((*b2)->Size, 1);
  EXPECT_EQ((*b1)->Algorithm, "sha256");
  EXPECT_FALSE(*b3);
  auto j = wire::Marshal(**b2);
  ASSERT_TRUE(j.ok());
  blockChecksum back;
  ASSERT_FALSE(wire::Unmarshal(*j, &back));
  EXPECT_EQ(back.Checksum, (*b2)->Checksum);
  // A SHA-256 sum takes 64 hex digits, so four are refused while decoding and the message gives
  // the length found.
  Error bad = wire::Unmarshal(R"({"checksum":"abcd","algo":"sha256","size":1})", &back);
  ASSERT_TRUE(bad);
  EXPECT_NE(bad.Message().find("invalid hex length: 4"), std::string::npos) << bad.Message();
}

TEST_F(ManagerTest, Redaction) {
  // Pins the exact text. The checks below call redactString for their expected values, so they
  // alone would not notice a change in its output.
  EXPECT_EQ(redactString("Wikipedia"), "redacted.11e60398");
  const std::string p = "/secret/dir/file.txt";
  Error pe = rofs::NewPathError("open", p, rofs::ErrNotExist());
  Error r = redactError(pe);
  EXPECT_EQ(r.Message(), "open " + redactString(p) + ": file does not exist");
  EXPECT_TRUE(Is(r, rofs::ErrNotExist()));
  // The path now stands twice, in the outer text and in the wrapped error. Redaction has to reach
  // both, while Is and As must still find the cause and the path error through the chain.
  Error wrapped = Errorf("while reading %s: %w", p, pe);
  Error rw = redactError(wrapped);
  EXPECT_EQ(rw.Message().find("/secret"), std::string::npos) << rw.Message();
  EXPECT_TRUE(Is(rw, rofs::ErrNotExist()));
  ASSERT_NE(As<rofs::PathError>(rw), nullptr);
  EXPECT_EQ(As<rofs::PathError>(rw)->Path, redactString(p));
  Error le = redactError(rofs::NewLinkError("rename", "/a/b", "/c/d", Error::New("x")));
  EXPECT_EQ(le.Message(), "rename " + redactString("/a/b") + " " + redactString("/c/d") + ": x");
  Error plain = Error::New("no path");
  EXPECT_EQ(redactError(plain), plain);
}

TEST_F(ManagerTest, DeletionMarkersAndSenderRecords) {
  auto m = make();
  ASSERT_TRUE(put(*m, "n1", "a.txt", "x").ok());
  // An empty marker beside the file is enough: listing, the waiting check and opening all treat
  // a.txt as gone.
  root_.write("a.txt.deleted", "");
  EXPECT_TRUE(m->WaitingFiles()->empty());
  EXPECT_FALSE(m->HasFilesWaiting());
  auto f = m->OpenFile("a.txt");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "open " + redactString("a.txt") + ": file does not exist");
  ASSERT_TRUE(put(*m, "n1", "b.txt", "x").ok());
  EXPECT_TRUE(m->HasFilesWaiting());
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success. Deleting a
  // name that never existed succeeds as well.
  ASSERT_FALSE(m->DeleteFile("b.txt"));
  EXPECT_FALSE(root_.exists("b.txt.velmora-sender"));  // removed with its file
  EXPECT_FALSE(m->DeleteFile("never-there"));
  // A sender record alone is nothing waiting.
  root_.write("c.txt.velmora-sender", "1");
  // A positive answer remembered from this put would show up in the checks after the delete.
  ASSERT_TRUE(put(*m, "n1", "d.txt", "x").ok());
  ASSERT_FALSE(m->DeleteFile("d.txt"));
  EXPECT_FALSE(m->HasFilesWaiting());
  EXPECT_TRUE(m->WaitingFiles()->empty());
}

TEST_F(ManagerTest, OpenFileReadsAndErrorsAreRedacted) {
  auto m = make();
  ASSERT_TRUE(put(*m, "n1", "r.txt", "content").ok());
  auto f = m->OpenFile("r.txt");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->size, 7);
  auto missing = m->OpenFile("nope.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().find(root_.dir()), std::string::npos) << missing.error().Message();
}

TEST_F(ManagerTest, DirectModeTexts) {
  auto m = make(true);
  // Direct mode still accepts puts; it is listing, opening and deleting that no longer cover the
  // stored file.
  ASSERT_TRUE(put(*m, "n1", "a.txt", "x").ok());
  EXPECT_TRUE(m->WaitingFiles()->empty());
  EXPECT_FALSE(m->HasFilesWaiting());
  EXPECT_EQ(m->OpenFile("a.txt").error().Message(), "opens not allowed in direct mode");
  EXPECT_EQ(m->DeleteFile("a.txt").Message(), "deletes not allowed in direct mode");
}

TEST_F(ManagerTest, FreeSpaceReserve) {
  // The capacity is 1 GiB plus 10 bytes, so the ten-byte put takes exactly what lies above 1 GiB.
  // After it nothing is left over, and the next put is refused before it creates a partial.
  auto m = make(false, std::make_shared<spaceOps>(root_.dir(), (uint64_t{1} << 30) + 10));
  EXPECT_TRUE(put(*m, "n1", "small", "0123456789").ok());
  auto r = put(*m, "n1", "big", "01234567890");
  EXPECT_EQ(r.error(), ErrNoSpace());
  EXPECT_FALSE(root_.exists("big.n1.partial"));
  // Unknown length: checked every 64 MiB; the partial stays for a resume.
  auto m2 = make(false, std::make_shared<spaceOps>(root_.dir(), 5));
  // The body is one whole check interval long, so the running check comes due once. With length -1
  // there is no declared size to refuse at the start.
  auto body = httpapi::StringBody(std::string(kSpaceCheckInterval, 'z'));
  auto r2 = m2->PutFile("n1", "stream", *body, 0, -1);
  EXPECT_EQ(r2.error(), ErrNoSpace());
  EXPECT_TRUE(root_.exists("stream.n1.partial"));
}

TEST_F(ManagerTest, ConcurrentPutsClaimTheirLengthsAgainstOneFreeSpace) {
  // Room beyond the reserve for five of the eight puts and half a sixth.
  constexpr int kPuts = 8, kFit = 5;
  constexpr int64_t kLen = 1000;
  // Leaves 5 * 1000 + 500 = 5500 bytes above the reserve: five claims take 5000, and the 500 left
  // cannot hold a sixth.
  auto ops = std::make_shared<spaceOps>(root_.dir(), kDefaultFreeReserve + kFit * kLen + kLen / 2);
  auto m = make(false, ops);
  std::vector<std::unique_ptr<gateBody>> bodies;
  for (int i = 0; i < kPuts; i++) bodies.push_back(std::make_unique<gateBody>("", std::string(kLen, 'a')));
  // Sized before the threads start, so each one writes only its own element and the vector never
  // moves. The elements are read after the joins.
  std::vector<Result<int64_t>> results(kPuts, Error::New("not run"));
  std::atomic<int> ended{0};
  std::vector<std::thread> puts;
  for (int i = 0; i < kPuts; i++) {
    puts.emplace_back([&, i] {
      results[i] = m->PutFile("n1", "f" + std::to_string(i), *bodies[i], 0, kLen);
      ended++;
    });
  }
  // The puts that passed the check wait in their bodies, so every check
  // sees the others' claims and none of their bytes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ended.load() < kPuts - kFit && std::chrono::steady_clock::now() < deadline) ::usleep(1000);
  // Exactly the three refused puts have returned by now. A higher count would mean that fewer than
  // five got their claim, a lower one that too many did or that the wait ran out.
  EXPECT_EQ(ended.load(), kPuts - kFit);
  for (auto& b : bodies) b->Release();
  for (auto& t : puts) t.join();
  int stored = 0;
  for (int i = 0; i < kPuts; i++) {
    const std::string name = "f" + std::to_string(i);
    if (results[i].ok()) {
      stored++;
      EXPECT_EQ(root_.read(name), std::string(kLen, 'a'));
      continue;
    }
    EXPECT_EQ(results[i].error(), ErrNoSpace()) << results[i].error().Message();
    EXPECT_FALSE(root_.exists(name));
    EXPECT_FALSE(root_.exists(name + ".n1.partial"));
  }
  EXPECT_EQ(stored, kFit);

  // Claims end with their puts, whether they succeeded or failed: what is
  // free beyond the reserve can be taken whole, and not a byte more.
  EXPECT_FALSE(put(*m, "n1", "short", std::string(kLen / 10, 'b'), 0, kLen / 5).ok());
  // Measured anew at each use, because the stored files, their sender records and the partial of
  // "short" all take space. Of the 5500 bytes, five files with one-byte records leave 495, and the
  // 100 bytes of "short" leave at most 395.
  auto freeBeyondReserve = [&]() -> size_t {
    const uint64_t avail = *ops->AvailableBytes();
    return avail > kDefaultFreeReserve ? avail - kDefaultFreeReserve : 0;
  };
  EXPECT_EQ(put(*m, "n1", "over", std::string(freeBeyondReserve() + 1, 'c')).error(), ErrNoSpace());
  // Succeeds only if neither the 200 bytes claimed by "short" nor the claim tried by "over" is
  // still counted.
  EXPECT_TRUE(put(*m, "n1", "rest", std::string(freeBeyondReserve(), 'c')).ok());
}

TEST_F(ManagerTest, IncomingFilesWhileReceiving) {
  auto m = make();
  gateBody body("abc", "");
  std::thread t([&] { (void)m->PutFile("n1", "in.txt", body, 0, -1); });
  body.WaitReached();
  // Reaching the gate does not mean that the three bytes are counted yet, so this polls for about
  // three seconds before the checks below decide.
  for (int i = 0; i < 3000; i++) {
    auto inc = m->IncomingFiles();
    if (!inc.empty() && inc[0].Received == 3) break;
    ::usleep(1000);
  }
  auto inc = m->IncomingFiles();
  ASSERT_EQ(inc.size(), 1u);
  EXPECT_EQ(inc[0].Name, "in.txt");
  EXPECT_EQ(inc[0].DeclaredSize, -1);
  EXPECT_EQ(inc[0].Received, 3);
  body.Release();
  t.join();
  // The entry lasts only as long as its put, which has ended once the thread is joined.
  EXPECT_TRUE(m->IncomingFiles().empty());
}

}  // namespace
}  // namespace halvern::corvdrop
