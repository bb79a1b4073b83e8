/*
 * Exercises state stores through real files in a temporary directory, mostly opened by New so that
 * prefix lookup and the format check run as well. The file tests compare the bytes on disk with
 * what the store returns, after normal writes, refused files and failed replacements. Later tests
 * cover the in-memory kind, integers kept as decimal text, fatal registrations and threads sharing
 * one store.
 */
#include "ipn/store/file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/basetest/temp_dir.h"
#include "ipn/store/mem/mem.h"
#include "ipn/store/store.h"

namespace halvern::ipn::store {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The unnamed stream is destroyed at the end of the statement, so the data is flushed and the file
// closed before a test opens it.
void Put(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "corvaned.state").string();
  }

  // Gives null after recording a failure that does not end the test, because a function returning
  // a value cannot use ASSERT_TRUE.
  std::shared_ptr<StateStore> Open() {
    Result<std::shared_ptr<StateStore>> s = New(logger::Discard, path_);
    EXPECT_TRUE(s.ok()) << s.error().String();
    return s.ok() ? *s : nullptr;
  }

  // Must stay above dir_: members are initialised in the order of declaration, and dir_ takes its
  // path from this one.
  const basetest::TempDir tmp_{"file_store_test"};
  const fs::path dir_ = tmp_.path();
  std::string path_;
};

TEST_F(FileStoreTest, FileIsByteExactSortedAndPrivate) {
  auto s = Open();
  // Written out of order, with bytes that are not UTF-8 and an empty value.
  ASSERT_FALSE(s->WriteState("profile-0a1b", std::string_view("{\"Hostname\":\"h\"}")));
  ASSERT_FALSE(s->WriteState("_current-profile", std::string_view("profile-0a1b")));
  // The length is given because the literal has a zero byte in the middle; without it the view
  // would end after \xff.
  ASSERT_FALSE(s->WriteState("_bin", std::string_view("\xff\x00\xfe", 3)));
  // The key needs a value first, since an empty write to an absent key would store nothing and
  // "_empty" would be missing from the file.
  ASSERT_FALSE(s->WriteState("_empty", std::string_view("x")));
  ASSERT_FALSE(s->WriteState("_empty", std::string_view("")));
  // Bytes ff 00 fe split into the six-bit groups 63, 48, 3 and 62, which base64 writes as "/wD+".
  // Keys starting with "_" (0x5f) sort before "profile-0a1b", as "p" is 0x70.
  EXPECT_EQ(Slurp(path_),
            "{\n"
            "  \"_bin\": \"/wD+\",\n"
            "  \"_current-profile\": \"cHJvZmlsZS0wYTFi\",\n"
            "  \"_empty\": \"\",\n"
            "  \"profile-0a1b\": \"eyJIb3N0bmFtZSI6ImgifQ==\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions and the set-ID and sticky bits, so
  // an extra one of those would fail too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Reopened, every value reads back byte for byte.
  auto again = Open();
  EXPECT_EQ(*again->ReadState("_bin"), std::string("\xff\x00\xfe", 3));
  EXPECT_EQ(*again->ReadState("_empty"), "");

  // Removing the last keys gives "{}" again.
  for (const char* k : {"_bin", "_current-profile", "_empty", "profile-0a1b"}) {
    ASSERT_FALSE(again->WriteState(k, std::nullopt));
  }
  EXPECT_EQ(Slurp(path_), "{}");
  EXPECT_TRUE(Is(again->ReadState("_bin").error(), ErrStateNotExist()));
}

TEST_F(FileStoreTest, PythonReadsTheSamePairs) {
  auto s = Open();
  ASSERT_FALSE(s->WriteState("_machinekey", std::string_view("privkey:00")));
  // A quote and a backslash in the key test the JSON escaping, and bytes above 0x7f test that
  // values pass through base64 whole.
  ASSERT_FALSE(s->WriteState("k\"\\<", std::string_view("\x01\x80\xff", 3)));
  const std::string script =
      "import json,base64,sys\n"
      "d=json.load(open(sys.argv[1]))\n"
      "print(sorted((k,base64.b64decode(v).hex()) for k,v in d.items()))\n";
  const fs::path py = dir_ / "read.py";
  Put(py, script);
  const fs::path out = dir_ / "out.txt";
  const std::string cmd = "/usr/bin/python3 " + py.string() + " " + path_ + " > " + out.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The key holds one backslash. Python prints it doubled inside a quoted string, and the C++
  // literal doubles each again, hence four here.
  EXPECT_EQ(Slurp(out), "[('_machinekey', '707269766b65793a3030'), ('k\"\\\\<', '0180ff')]\n");
}

TEST_F(FileStoreTest, UnchangedWriteLeavesTheFileAlone) {
  auto s = Open();
  ASSERT_FALSE(s->WriteState("a", std::string_view("1")));
  struct stat before {};
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  ASSERT_FALSE(s->WriteState("a", std::string_view("1")));
  ASSERT_FALSE(WriteState(*s, "a", "1"));
  ASSERT_FALSE(s->WriteState("absent", std::string_view("")));  // empty over absent: nothing
  ASSERT_FALSE(s->WriteState("absent", std::nullopt));
  struct stat after {};
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  // Inode and modification time are both compared, so a file replaced by a new one and a file
  // rewritten in place would each be noticed.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_TRUE(Is(s->ReadState("absent").error(), ErrStateNotExist()));
}

TEST_F(FileStoreTest, MissingOrEmptyFileStartsEmpty) {
  std::vector<std::string> lines;
  logger::Logf logf = logger::FromLines([&](std::string_view l) { lines.emplace_back(l); });
  for (bool empty_file : {false, true}) {
    lines.clear();
    // The first pass leaves "{}" behind, so without this the second would not start from a clean
    // path.
    fs::remove(path_);
    if (empty_file) Put(path_, "");
    Result<std::shared_ptr<StateStore>> s = New(logf, path_);
    ASSERT_TRUE(s.ok()) << s.error().String();
    EXPECT_EQ(Slurp(path_), "{}");
    EXPECT_EQ(lines.size(), empty_file ? 1u : 0u);
    if (empty_file) {
      EXPECT_NE(lines[0].find("file empty; treating it like a missing file [warning]"), std::string::npos);
    }
  }
  // The state directory is created too.
  const std::string nested = (dir_ / "corvane/corvaned.state").string();
  // Only dir_ exists at this point; the "corvane" directory below it has to be made by
  // NewFileStore before it can write the file.
  ASSERT_TRUE(New(logger::Discard, nested).ok());
  EXPECT_EQ(Slurp(nested), "{}");
}

TEST_F(FileStoreTest, BadFilesAreRefused) {
  struct Case {
    const char* content;
    const char* want;  // part of the error text; nullptr opens fine
  };
  // The first case has exactly the three sealed member names, so a plain path refuses it. The
  // extra "x" in the second makes it a plain store of four empty values. "not json" already fails
  // while the format check collects names; the last two pass that check and fail in
  // DecodeStateFile, one for a number where a string belongs, the other for text that is not
  // base64.
  const Case cases[] = {
      {"{\"data\":\"\",\"key\":\"\",\"nonce\":\"\"}",
       "failed to migrate existing TPM-sealed state file to plaintext format: this build does not support TPM "
       "integration"},
      {"{\"data\":\"\",\"key\":\"\",\"nonce\":\"\",\"x\":\"\"}", nullptr},
      {"not json", "failed to migrate existing TPM-sealed state file to plaintext format: failed to unmarshal"},
      {"{\"a\": 5}", "cannot unmarshal"},
      {"{\"a\": \"!!\"}", "base64"},
  };
  for (const Case& c : cases) {
    Put(path_, c.content);
    Result<std::shared_ptr<StateStore>> s = New(logger::Discard, path_);
    if (c.want == nullptr) {
      EXPECT_TRUE(s.ok()) << c.content << ": " << s.error().String();
    } else {
      ASSERT_FALSE(s.ok()) << c.content;
      EXPECT_NE(s.error().Message().find(c.want), std::string::npos) << s.error().Message();
    }
    EXPECT_EQ(Slurp(path_), c.content);  // a refused file is left as it was
  }
  fs::remove(path_);
  // A directory exists at the path, so this is no ENOENT and must not be taken for a missing file,
  // which would start an empty store.
  fs::create_directories(path_);
  EXPECT_FALSE(New(logger::Discard, path_).ok());
}

TEST_F(FileStoreTest, FailedWriteKeepsMemoryEqualToDisk) {
  auto s = Open();
  ASSERT_FALSE(s->WriteState("kept", std::string_view("old")));
  const std::string on_disk = Slurp(path_);
  // A directory where the file was makes the replacement fail.
  fs::remove(path_);
  fs::create_directories(path_);
  // One failing write for each way back: an overwrite and a removal restore the old value, while
  // an added key is erased again.
  EXPECT_TRUE(s->WriteState("kept", std::string_view("new")));
  EXPECT_TRUE(s->WriteState("added", std::string_view("v")));
  EXPECT_TRUE(s->WriteState("kept", std::nullopt));
  EXPECT_EQ(*s->ReadState("kept"), "old");
  EXPECT_TRUE(Is(s->ReadState("added").error(), ErrStateNotExist()));
  // The path is a directory by now, so it has to go before the saved bytes can be put back for
  // reopening.
  fs::remove_all(path_);
  Put(path_, on_disk);
  auto reopened = Open();
  EXPECT_EQ(*reopened->ReadState("kept"), "old");
}

TEST_F(FileStoreTest, MemPathGivesIndependentMemoryStores) {
  // The provider ignores what follows the prefix, so naming a real path here must still leave no
  // file there.
  auto a = New(logger::Discard, "mem:" + path_);
  auto b = New(logger::Discard, "mem:");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_FALSE((*a)->WriteState("k", std::string_view("v")));
  EXPECT_EQ(*(*a)->ReadState("k"), "v");
  EXPECT_TRUE(Is((*b)->ReadState("k").error(), ErrStateNotExist()));
  ASSERT_FALSE((*a)->WriteState("k", std::nullopt));
  EXPECT_TRUE(Is((*a)->ReadState("k").error(), ErrStateNotExist()));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_NE(dynamic_cast<mem::Store*>(a->get()), nullptr);
}

TEST_F(FileStoreTest, NeitherStoreTakesADialer) {
  for (const std::string& path : {path_, std::string("mem:")}) {
    std::shared_ptr<StateStore> s = *New(logger::Discard, path);
    EXPECT_EQ(dynamic_cast<StateStoreDialerSetter*>(s.get()), nullptr) << path;
  }
}

TEST(StoreIntTest, DecimalTextAndParseErrors) {
  mem::Store s;
  ASSERT_FALSE(PutStoreInt(s, "n", 1700000000));
  EXPECT_EQ(*s.ReadState("n"), "1700000000");
  EXPECT_EQ(*ReadStoreInt(s, "n"), 1700000000);
  ASSERT_FALSE(PutStoreInt(s, "neg", -5));
  EXPECT_EQ(*ReadStoreInt(s, "neg"), -5);
  EXPECT_TRUE(Is(ReadStoreInt(s, "none").error(), ErrStateNotExist()));
  // The last text is above the int64_t maximum of 9223372036854775807. The memory store keeps ""
  // as a present value, so it reaches the parser instead of giving ErrStateNotExist.
  for (const char* bad : {"abc", "", "12x", "99999999999999999999"}) {
    ASSERT_FALSE(s.WriteState("bad", std::string_view(bad)));
    Result<int64_t> r = ReadStoreInt(s, "bad");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().Message().find("strconv.ParseInt"), std::string::npos);
  }
}

TEST(RegisterDeathTest, EmptyOrDuplicatePrefixIsFatal) {
  auto provider = [](logger::Logf, const std::string&) -> Result<std::shared_ptr<StateStore>> {
    return std::shared_ptr<StateStore>(std::make_shared<mem::Store>());
  };
  // EXPECT_DEATH runs the statement in a child process, so the registry of the test process stays
  // unchanged.
  EXPECT_DEATH(Register("", provider), "prefix is empty");
  EXPECT_DEATH(Register("mem:", provider), "\"mem:\" already registered");
}

TEST_F(FileStoreTest, ConcurrentReadsWritesAndWalks) {
  // Opened with NewFileStore rather than New because All is not part of StateStore.
  auto opened = NewFileStore(logger::Discard, path_);
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<FileStore> s = *opened;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread has a key of its own, so the last value per key is known whatever the
        // interleaving: i ends at 49.
        const std::string key = "k" + std::to_string(t);
        ASSERT_FALSE(s->WriteState(key, std::string_view(std::to_string(i))));
        ASSERT_TRUE(s->ReadState(key).ok());
        size_t n = 0;
        // At most three keys exist, so the callback never stops the walk early, and the thread's
        // own key makes n at least 1.
        s->All([&](const StateKey&, std::string_view) { return ++n < 100; });
        EXPECT_GE(n, 1u);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto reopened = NewFileStore(logger::Discard, path_);
  ASSERT_TRUE(reopened.ok());
  for (int t = 0; t < 3; ++t) EXPECT_EQ(*(*reopened)->ReadState("k" + std::to_string(t)), "49");
}

}  // namespace
}  // namespace halvern::ipn::store
