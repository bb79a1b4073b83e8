// Our client against our server: every operation and many callers at once,
// over an in-memory pipe and over a channel of our SSH; the read-only and
// beneath-a-folder write policies over the pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "platform/sftp/errors.h"
#include "platform/sftp/sftp_test_util.h"
#include "platform/sftp/ssh_link_test_util.h"

namespace halvern::sftp {
namespace {

using testing::LinkMaker;
using testing::RandomBytes;
using testing::ReadFile;
using testing::TempTree;
using testing::TestSession;
using testing::WriteFile;
namespace fs = std::filesystem;

// Fills `working_dir` and `write` by position, so it depends on the member order of
// `ServerOptions`. `still_writable` and `connection_handles` stay empty: the policy holds for the
// whole session and no connection budget is shared.
ServerOptions Writable(const std::string& dir) { return {dir, WritePolicy::Unrestricted()}; }

// Reads a whole remote file into a string. The first step that fails ends it with that step's
// error, a failed close included, so callers that dereference the result directly expect all of
// them to work.
Result<std::string> Download(Client& c, const std::string& path) {
  HV_ASSIGN_OR_RETURN(std::unique_ptr<File> f, c.Open(path));
  std::string got;
  HV_ASSIGN_OR_RETURN(uint64_t n, f->CopyTo([&](ByteView b) {
    got.append(reinterpret_cast<const char*>(b.data()), b.size());
    return Error();
  }));
  // Checks the count `CopyTo` reports against the bytes its sink was really given, so a wrong
  // count cannot hide behind correct content.
  if (n != got.size()) return Error::New("count differs");
  HV_RETURN_IF_ERROR(f->Close());
  return got;
}

// Writes `data` to a remote file through `Create` and `CopyFrom`. The result of `Close` is the
// result of the upload, so an error that shows up at the close is not lost.
Error Upload(Client& c, const std::string& path, const std::string& data) {
  HV_ASSIGN_OR_RETURN(std::unique_ptr<File> f, c.Create(path));
  size_t at = 0;
  // The callback is a source: it fills `buf` and returns how many bytes it put there, and 0 once
  // `at` has reached the end of `data`. With enough room in `buf`, 20000 bytes arrive as 7777,
  // 7777, 4446 and then 0.
  HV_ASSIGN_OR_RETURN(uint64_t n, f->CopyFrom([&](std::span<uint8_t> buf) -> Result<size_t> {
    // Odd pieces, so that the copy has to gather them.
    const size_t k = std::min({buf.size(), data.size() - at, size_t{7777}});
    std::memcpy(buf.data(), data.data() + at, k);
    at += k;
    return k;
  }));
  if (n != data.size()) return Error::New("count differs");
  return f->Close();
}

// One kind of transport under test. `name` becomes the suffix of the test's name, which gtest
// limits to ASCII letters, digits and underscores, and it has to be unique among the cases.
struct LinkCase {
  const char* name;
  LinkMaker make;
};

// Needs no members: tests fetch the link factory with `GetParam().make` and hand it to their own
// `TestSession`, so the same body runs over both transports.
class SftpLinked : public ::testing::TestWithParam<LinkCase> {};

INSTANTIATE_TEST_SUITE_P(Links, SftpLinked,
                         ::testing::Values(LinkCase{"Pipe", testing::PipeLink::Make},
                                           LinkCase{"SshChannel", testing::SshChannelLink::Make}),
                         [](const ::testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

// One long scenario in which later steps use what earlier ones left behind: `f` is uploaded,
// patched, linked to, replaced, moved and at last removed with its folder. Moving a step changes
// what the following ones find.
TEST_P(SftpLinked, EveryOperation) {
  TempTree t;
  TestSession s(Writable(t.root()), {}, GetParam().make);
  Client& c = s.client();
  EXPECT_TRUE(c.HasExtension(kExtLimits));
  EXPECT_EQ(c.read_size(), kMaxReadWrite);

  // Compared as text, so `root()` has to be in the resolved form that REALPATH answers, with no
  // symbolic link left in it.
  EXPECT_EQ(*c.RealPath("."), t.root());
  // `sub` does not exist in this tree either, so the expected answer requires `sub/..` to be
  // folded away in the path's text and not looked up on disk.
  EXPECT_EQ(*c.RealPath("sub/../new"), t.root() + "/new");  // a missing last element is fine

  // Three full-size pieces and a remainder, so that neither direction fits in one request and the
  // last piece is a short one.
  const std::string data = RandomBytes(3 * kMaxReadWrite + 12345, 1);
  // An `Error` tests true when it holds a failure, so `ASSERT_FALSE` and `EXPECT_FALSE` around a
  // call mean that the call must succeed.
  ASSERT_FALSE(Upload(c, "f", data));
  EXPECT_EQ(ReadFile(t.Path("f")), data);
  EXPECT_EQ(*Download(c, t.Path("f")), data);  // absolute paths work too

  auto st = c.Stat("f");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->size, data.size());

  {
    // Opened without the create and truncate flags, so the uploaded content stays and the write
    // below patches it in place.
    auto f = c.OpenFile("f", kOpenRead | kOpenWrite);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE((*f)->WriteAt(ByteView(reinterpret_cast<const uint8_t*>("XYZ"), 3), 10));
    uint8_t buf[5];
    // The write covered bytes 10 to 12. Reading 5 bytes from offset 9 covers 9 to 13, so one
    // untouched byte on either side shows that the write did not spill over.
    EXPECT_EQ(*(*f)->ReadAt(buf, 9), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), data.substr(9, 1) + "XYZ" + data.substr(13, 1));
    // Two bytes are left at this offset, so a 5-byte buffer gets 2 and no error.
    EXPECT_EQ(*(*f)->ReadAt(buf, data.size() - 2), 2u);  // short only at the end
    EXPECT_EQ((*f)->Stat()->size, data.size());
    EXPECT_FALSE((*f)->Close());
  }

  ASSERT_FALSE(c.Mkdir("d"));
  EXPECT_TRUE(fs::is_directory(t.Path("d")));
  // `d` exists already and the three levels below it do not: existing parents are accepted and
  // missing ones are made. Asking again for a folder that is there, as below, is a success too.
  ASSERT_FALSE(c.MkdirAll("d/e/f/g"));
  EXPECT_TRUE(fs::is_directory(t.Path("d/e/f/g")));
  EXPECT_FALSE(c.MkdirAll("d/e"));

  // The first argument is the link's text, the second the place where the link is made. Reading
  // the link from disk as well as through the client shows that both sides agree on this order.
  ASSERT_FALSE(c.Symlink("f", "lnk"));
  EXPECT_EQ(fs::read_symlink(t.Path("lnk")).string(), "f");
  EXPECT_EQ(*c.ReadLink("lnk"), "f");
  // `Lstat` describes the link itself, `Stat` the file it leads to.
  EXPECT_TRUE(c.Lstat("lnk")->IsSymlink());
  EXPECT_TRUE(c.Stat("lnk")->IsRegular());

  auto entries = c.ReadDir(".");
  ASSERT_TRUE(entries.ok());
  std::set<std::string> names;
  for (const NameEntry& e : *entries) {
    names.insert(e.name);
    if (e.name == "lnk") {
      // The long name starts like a line of `ls -l`: one character for the type, then nine for the
      // permissions.
      EXPECT_EQ(e.long_name.substr(0, 10), "lrwxrwxrwx");
    }
    if (e.name == "d") {
      EXPECT_EQ(e.long_name[0], 'd');
    }
  }
  // An exact match, so "." and ".." must not be among the entries the client returns.
  EXPECT_EQ(names, (std::set<std::string>{"f", "d", "lnk"}));

  // Written straight to disk, to give the two renames a source while the target `f` exists. The
  // refused one must leave `g` in place, or the next has nothing to move.
  WriteFile(t.Path("g"), "g");
  EXPECT_EQ(CodeOf(c.Rename("g", "f")), StatusCode::kFailure);  // RENAME never replaces
  ASSERT_FALSE(c.PosixRename("g", "f"));
  EXPECT_EQ(ReadFile(t.Path("f")), "g");
  ASSERT_FALSE(c.Rename("f", "d/f2"));
  EXPECT_TRUE(fs::exists(t.Path("d/f2")));

  // `f` has moved to `d/f2`, so the link dangles by now. Removing it must act on the link and not
  // look for its target.
  EXPECT_FALSE(c.Remove("lnk"));
  // Takes the innermost, empty folder. `d` still holds `e/f` and `f2`, so the `RemoveAll` that
  // follows has a tree to walk.
  EXPECT_FALSE(c.RemoveDirectory("d/e/f/g"));
  EXPECT_FALSE(c.RemoveAll("d"));
  EXPECT_FALSE(fs::exists(t.Path("d")));
  EXPECT_FALSE(c.RemoveAll("d"));  // already gone

  EXPECT_TRUE(IsNotExist(c.Stat("missing").error()));
  EXPECT_TRUE(IsNotExist(c.Open("missing").error()));
  EXPECT_TRUE(IsNotExist(c.ReadDir("missing").error()));
  // What the server's session returned. The client ended the stream between requests, which
  // `Serve` reports as nil.
  const Error served = s.Stop();
  EXPECT_FALSE(served) << served.Message();
}

// Each change a read-only session must refuse, with what it would touch.
TEST(SftpSession, ReadOnlyRefusesEveryChange) {
  TempTree t;
  WriteFile(t.Path("f"), "keep");
  fs::create_directory(t.Path("d"));
  const auto before = ReadFile(t.Path("f"));
  const auto perms_before = fs::status(t.Path("f")).permissions();
  TestSession s({t.root(), WritePolicy::ReadOnly()});
  Client& c = s.client();

  // The paths to be changed exist and the new names are free, so a refusal can come from the
  // policy alone and not from a missing file or a name already taken. As nothing is changed, the
  // entries do not disturb one another.
  const std::vector<std::pair<std::string, std::function<Error()>>> changes = {
      {"create", [&] { return c.Create("new").error(); }},
      {"open for write", [&] { return c.OpenFile("f", kOpenWrite).error(); }},
      {"append", [&] { return c.OpenFile("f", kOpenAppend).error(); }},
      {"truncate", [&] { return c.OpenFile("f", kOpenRead | kOpenTruncate).error(); }},
      {"mkdir", [&] { return c.Mkdir("e"); }},
      {"remove", [&] { return c.Remove("f"); }},
      {"rmdir", [&] { return c.RemoveDirectory("d"); }},
      {"rename", [&] { return c.Rename("f", "g"); }},
      {"posix-rename", [&] { return c.PosixRename("f", "g"); }},
      {"symlink", [&] { return c.Symlink("f", "l"); }},
  };
  for (const auto& [name, change] : changes) EXPECT_TRUE(IsPermission(change())) << name;

  // SETSTAT, FSETSTAT and hard links have no client call of their own.
  testing::RawSession raw({t.root(), WritePolicy::ReadOnly()});
  const Attrs mode{.flags = kAttrPermissions, .permissions = 0600};
  EXPECT_EQ(raw.Status(PacketWriter(PacketType::kSetstat, 1).String("f").Attributes(mode)),
            StatusCode::kPermissionDenied);
  EXPECT_EQ(raw.Status(PacketWriter(PacketType::kExtended, 2).String(kExtHardlink).String("f").String("h")),
            StatusCode::kPermissionDenied);
  // Opening for reading is allowed, so the handle is valid. The FSETSTAT through it must still be
  // refused, which a check made at open time alone would miss.
  const std::string h = raw.OpenHandle("f", kOpenRead);
  EXPECT_EQ(raw.Status(PacketWriter(PacketType::kFsetstat, 3).String(h).Attributes(mode)),
            StatusCode::kPermissionDenied);

  // Reading is served, also outside the working folder.
  EXPECT_EQ(*Download(c, "f"), "keep");
  EXPECT_TRUE(c.ReadDir("/").ok());

  // The state is read from disk and not through the server, so a change that was made but answered
  // "permission denied" would show here.
  EXPECT_EQ(ReadFile(t.Path("f")), before);
  EXPECT_EQ(fs::status(t.Path("f")).permissions(), perms_before);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(t.root())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"f", "d"}));
}

// Beneath: the inbox holds a link to an outside folder, planted beforehand.
class SftpBeneath : public ::testing::Test {
 protected:
  // The tree is built on disk and not through the session, because the policy refuses to make a
  // link such as `out`. The session comes last: `Serve` opens the Beneath folder at its start and
  // fails when it is not there.
  SftpBeneath() {
    fs::create_directories(t_.Path("inbox/sub"));
    fs::create_directories(t_.Path("outside"));
    WriteFile(t_.Path("outside/secret"), "secret");
    fs::create_directory_symlink(t_.Path("outside"), t_.Path("inbox/out"));
    fs::create_symlink("../outside/secret", t_.Path("inbox/sub/sneaky"));
    session_ = std::make_unique<TestSession>(ServerOptions{t_.Path("inbox"), WritePolicy::Beneath(t_.Path("inbox"))});
  }
  Client& c() { return session_->client(); }
  // The paths of everything in the tree that is not under `inbox`, with the root cut off:
  // `<root>/outside/secret` becomes `/outside/secret`. The iterator does not follow links to
  // folders. Names are all it records, so tests check content and permissions separately.
  std::set<std::string> Outside() const {
    std::set<std::string> s;
    for (const auto& e : fs::recursive_directory_iterator(t_.root())) {
      const std::string p = e.path().string();
      // `rfind` with position 0 can match only at the start of the string, which makes this a
      // prefix test.
      if (p.rfind(t_.Path("inbox"), 0) != 0) s.insert(p.substr(t_.root().size()));
    }
    return s;
  }

  TempTree t_;
  // Declared after `t_`, so it is destroyed first and the session ends while the tree object still
  // exists.
  std::unique_ptr<TestSession> session_;
};

TEST_F(SftpBeneath, ChangesBelowTheFolderWork) {
  ASSERT_FALSE(Upload(c(), "sub/a", "a"));
  ASSERT_FALSE(Upload(c(), t_.Path("inbox/sub/b"), "b"));
  ASSERT_FALSE(c().MkdirAll(".clipboard/x"));
  // Leaves `sub/c`, which both links below lead to, so the order of these steps matters.
  ASSERT_FALSE(c().Rename("sub/a", "sub/c"));
  ASSERT_FALSE(c().Symlink("c", "sub/l"));
  // A link's text counts from the folder that holds it: `../sub/c` in `.clipboard` ends at
  // `inbox/sub/c`. A leading ".." is therefore no reason to refuse; where the path ends decides.
  ASSERT_FALSE(c().Symlink("../sub/c", ".clipboard/l"));
  EXPECT_EQ(ReadFile(t_.Path("inbox/sub/c")), "a");
  EXPECT_EQ(ReadFile(t_.Path("inbox/.clipboard/l")), "a");
  ASSERT_FALSE(c().RemoveAll(".clipboard"));
  // Reading is not limited.
  EXPECT_EQ(*Download(c(), t_.Path("outside/secret")), "secret");
}

TEST_F(SftpBeneath, RefusesEveryWayOut) {
  const auto outside_before = Outside();
  const std::string abs_out = t_.Path("outside/x");
  // The ways out differ in kind: ".." in the path, an absolute path, a folder link on the way,
  // either end of a rename, and the place or the target of a new link. For example `sub/../../x`
  // folds to `../x`, which is beside the inbox, and `../../outside` seen from `sub` is the outside
  // folder.
  const std::vector<std::pair<std::string, std::function<Error()>>> escapes = {
      {"put ../x", [&] { return Upload(c(), "../x", "x"); }},
      {"put sub/../../x", [&] { return Upload(c(), "sub/../../x", "x"); }},
      {"put absolute outside", [&] { return Upload(c(), abs_out, "x"); }},
      {"put through a planted link", [&] { return Upload(c(), "out/x", "x"); }},
      {"overwrite through a planted link", [&] { return Upload(c(), "out/secret", "x"); }},
      {"write through a link to a file", [&] { return Upload(c(), "sub/sneaky", "x"); }},
      {"mkdir through a link", [&] { return c().Mkdir("out/d"); }},
      {"remove through a link", [&] { return c().Remove("out/secret"); }},
      {"rename out", [&] { return c().Rename("sub", abs_out); }},
      {"rename in from outside", [&] { return c().Rename(t_.Path("outside/secret"), "sub/s"); }},
      {"symlink placed outside", [&] { return c().Symlink("sub", "../l"); }},
      {"symlink pointing outside", [&] { return c().Symlink("../../outside", "sub/l"); }},
      {"symlink pointing to /", [&] { return c().Symlink("/", "sub/l2"); }},
      {"the folder itself", [&] { return c().RemoveDirectory("."); }},
      {"the folder by its path", [&] { return c().Rename(t_.Path("inbox"), t_.Path("inbox2")); }},
  };
  // The error must be "permission denied". Another failure would not show that the policy refused:
  // removing "." fails anyway, as the folder is not empty.
  for (const auto& [name, change] : escapes) EXPECT_TRUE(IsPermission(change())) << name;

  testing::RawSession raw({t_.Path("inbox"), WritePolicy::Beneath(t_.Path("inbox"))});
  const Attrs mode{.flags = kAttrPermissions, .permissions = 0777};
  EXPECT_EQ(raw.Status(PacketWriter(PacketType::kSetstat, 1).String("out/secret").Attributes(mode)),
            StatusCode::kPermissionDenied);
  // A hard link would give the outside file a name inside the folder, and a later write to that
  // name would pass as a change below it.
  EXPECT_EQ(raw.Status(PacketWriter(PacketType::kExtended, 2)
                           .String(kExtHardlink)
                           .String(t_.Path("outside/secret"))
                           .String("sub/h")),
            StatusCode::kPermissionDenied);
  // A handle opened for reading outside may not change the file.
  const std::string h = raw.OpenHandle(t_.Path("outside/secret"), kOpenRead);
  EXPECT_EQ(raw.Status(PacketWriter(PacketType::kFsetstat, 3).String(h).Attributes(mode)),
            StatusCode::kPermissionDenied);

  EXPECT_EQ(Outside(), outside_before);
  EXPECT_EQ(ReadFile(t_.Path("outside/secret")), "secret");
  // Others-write is a bit that the refused 0777 would have turned on. The exact mode is not
  // compared because it depends on the process's umask.
  EXPECT_EQ(fs::status(t_.Path("outside/secret")).permissions() & fs::perms::others_write, fs::perms::none);
}

// A relative path names the same file for a change as for reading, also
// when the working folder is above the write folder.
TEST_F(SftpBeneath, RelativePathsFollowTheWorkingFolder) {
  // A second session on the same tree, with the working folder one level above the write folder.
  // The fixture's own session has both at `inbox` and could not tell which of them a relative path
  // is resolved against.
  TestSession s({t_.root(), WritePolicy::Beneath(t_.Path("inbox"))});
  EXPECT_FALSE(Upload(s.client(), "inbox/sub/x", "x"));
  EXPECT_EQ(ReadFile(t_.Path("inbox/sub/x")), "x");
  EXPECT_EQ(*Download(s.client(), "inbox/sub/x"), "x");
  // `root/sub` does not exist, yet the answer has to be "permission denied" and not "no such
  // file".
  EXPECT_TRUE(IsPermission(Upload(s.client(), "sub/x", "x")));  // that is root/sub/x
  EXPECT_FALSE(fs::exists(t_.Path("sub")));
}

// A folder swapped for a link to the outside between the check of the path
// and the change: the change goes through descriptors, so it lands inside
// or fails, never outside.
TEST_F(SftpBeneath, FolderSwappedForALinkMeanwhile) {
  std::atomic<bool> stop{false};
  // Each round moves the real folder aside, puts a link to `outside` in its place, removes that
  // link (`fs::remove` does not follow it) and moves the folder back. An upload can thus meet the
  // folder, the link or nothing. The calls take an error code so that a failed step does not
  // throw.
  Task swapper = Go("sftp-swapper", [&] {
    const std::string dir = t_.Path("inbox/race"), aside = t_.Path("inbox/race.real");
    fs::create_directory(dir);
    while (!stop) {
      std::error_code ec;
      fs::rename(dir, aside, ec);
      fs::create_directory_symlink(t_.Path("outside"), dir, ec);
      fs::remove(dir, ec);
      fs::rename(aside, dir, ec);
    }
  });
  // The result is dropped on purpose: depending on the moment, an upload may succeed or fail. What
  // counts is where the files ended up, which is checked below.
  for (int i = 0; i < 300; i++) (void)Upload(c(), "race/f" + std::to_string(i), "x");
  stop = true;
  // Joined before the check, so that the tree no longer changes, and before `stop`, which the task
  // holds by reference, goes out of scope.
  swapper.Join();
  for (const auto& e : fs::directory_iterator(t_.Path("outside"))) {
    EXPECT_EQ(e.path().filename(), "secret") << "a file escaped: " << e.path();
  }
}

TEST_P(SftpLinked, HundredCallersAtOnce) {
  TempTree t;
  // Size and random seed both depend on `i`, so an answer delivered to the wrong caller shows up
  // as a wrong size or wrong content.
  for (int i = 0; i < 100; i++) WriteFile(t.Path("f" + std::to_string(i)), RandomBytes(100000 + i, i));
  // Far fewer than the 100 callers, so they have to share the session's request slots.
  TestSession s(Writable(t.root()), ClientOptions{.max_inflight = 16}, GetParam().make);
  std::atomic<int> good{0};
  {
    // The inner block ends the group's life before `good` is read. The tasks use `good` and `s` by
    // reference, so they must be finished by then.
    TaskGroup g;
    for (int i = 0; i < 100; i++) {
      // `i` is captured by value because the loop goes on changing it while the tasks run.
      g.Go("sftp-caller", [&, i] {
        const std::string name = "f" + std::to_string(i);
        auto got = Download(s.client(), name);
        auto st = s.client().Stat(name);
        Error up = Upload(s.client(), "u" + std::to_string(i), name);
        // A caller counts only when its download, its stat and its upload were all right, so one
        // failure anywhere leaves the total below 100.
        if (got.ok() && *got == RandomBytes(100000 + i, i) && st.ok() && st->size == 100000u + i && !up) good++;
      });
    }
  }
  EXPECT_EQ(good.load(), 100);
  for (int i = 0; i < 100; i++) EXPECT_EQ(ReadFile(t.Path("u" + std::to_string(i))), "f" + std::to_string(i));
}

}  // namespace
}  // namespace halvern::sftp

namespace halvern::sftp {
namespace {

// Set-user-ID, set-group-ID and sticky bits never reach the file system,
// whichever request asks for them and whatever the write policy.
TEST(SftpSession, SetIdAndStickyBitsAreMaskedOff) {
  TempTree t;
  fs::create_directory(t.Path("in"));
  for (const WritePolicy& policy : {WritePolicy::Unrestricted(), WritePolicy::Beneath(t.Path("in"))}) {
    SCOPED_TRACE(policy.kind() == WritePolicy::Kind::kUnrestricted ? "unrestricted" : "beneath");
    // Both turns start from an empty folder. It has to exist again before the session below
    // starts, because a beneath session opens it at once.
    fs::remove_all(t.Path("in"));
    fs::create_directory(t.Path("in"));
    testing::RawSession raw({t.Path("in"), policy});
    const Attrs setuid{.flags = kAttrPermissions, .permissions = 04755};
    const Attrs all{.flags = kAttrPermissions, .permissions = 07755};
    // Built by hand so that the OPEN request itself carries a mode, to cover the bits given when a
    // file is created.
    raw.Send(PacketWriter(PacketType::kOpen, 1).String("created").U32(kOpenWrite | kOpenCreate).Attributes(setuid));
    const Bytes handle_answer = raw.Next();
    Decoder d(handle_answer);
    ASSERT_EQ(static_cast<PacketType>(d.U8()), PacketType::kHandle);
    // Skips the request id, which stands between the packet type and the handle string.
    d.U32();
    const std::string h = d.String();
    // Made directly on disk, so that SETSTAT and FSETSTAT have existing files to act on.
    WriteFile(t.Path("in/set"), "x");
    WriteFile(t.Path("in/fset"), "x");
    EXPECT_EQ(raw.Status(PacketWriter(PacketType::kMkdir, 2).String("dir").Attributes(all)), StatusCode::kOk);
    EXPECT_EQ(raw.Status(PacketWriter(PacketType::kSetstat, 3).String("set").Attributes(setuid)), StatusCode::kOk);
    const std::string fh = raw.OpenHandle("fset", kOpenWrite);
    EXPECT_EQ(raw.Status(PacketWriter(PacketType::kFsetstat, 4).String(fh).Attributes(all)), StatusCode::kOk);
    EXPECT_EQ(raw.Status(PacketWriter(PacketType::kClose, 5).String(h)), StatusCode::kOk);
    for (const char* name : {"created", "dir", "set", "fset"}) {
      struct stat st {};
      ASSERT_EQ(::stat(t.Path(std::string("in/") + name).c_str(), &st), 0) << name;
      // The mask 07777 keeps the three special bits in the comparison. 04755 and 07755 both come
      // down to 0755 without them. For the created file and folder this also needs a umask that
      // takes nothing from 0755, such as 022.
      EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
    }
  }
}

// Links that lead out only later, by a rename or through other links: the
// kernel resolves every change beneath the folder, so none reaches the
// victim outside, and a link the kernel would not keep beneath is refused
// when it is made.
TEST_F(SftpBeneath, LinksThatLeadOutLaterCarryNoChangeOut) {
  WriteFile(t_.Path("victim"), "victim");
  // Taken after the victim is written, so that it belongs to the expected state.
  const auto outside_before = Outside();
  ASSERT_FALSE(c().MkdirAll("a/b/c"));
  // Leads to the folder itself where it is made, above it once moved up.
  ASSERT_FALSE(c().Symlink("../../..", "a/b/c/h"));
  // A rename carries the link's text along unchanged. From `a/b/c` the three steps up end at the
  // inbox; from the inbox itself they lead above it.
  ASSERT_FALSE(c().Rename("a/b/c/h", "h"));
  ASSERT_FALSE(c().Symlink(".", "sub/dot"));
  // From `sub` this is the inbox itself, which still counts as inside, so making the link is
  // allowed.
  ASSERT_FALSE(c().Symlink("..", "sub/up"));
  // Planted: its text stays inside, the kernel's walk through "dot" does not.
  fs::create_symlink("dot/dot/../../..", t_.Path("inbox/sub/chain"));
  // A folder that holds a link, moved up: the link now leads above.
  ASSERT_FALSE(c().MkdirAll("x/y"));
  ASSERT_FALSE(c().Symlink("../..", "x/y/l"));
  // Seen from `x/y`, `../..` is the inbox; seen from `y` it is the root, where the victim lies.
  // The rename does not touch the link itself, so looking at links when they are made would not be
  // enough.
  ASSERT_FALSE(c().Rename("x/y", "y"));

  // These run in the loop further down, after the hard link `hh` has been made. On
  // `dot/dot/../../..`: as text it folds to "..", the inbox, but a walk stays in `sub` through
  // both `dot` links and then climbs three levels, past the inbox.
  const std::vector<std::pair<std::string, std::function<Error()>>> through = {
      {"put through a renamed link", [&] { return Upload(c(), "h/victim", "x"); }},
      {"create through a renamed link", [&] { return Upload(c(), "h/new", "x"); }},
      {"remove through a renamed link", [&] { return c().Remove("h/victim"); }},
      {"rename through a renamed link", [&] { return c().Rename("h/victim", "got"); }},
      {"mkdir through a renamed link", [&] { return c().Mkdir("h/d"); }},
      {"put through a moved folder's link", [&] { return Upload(c(), "y/l/victim", "x"); }},
      {"put through a . chain", [&] { return Upload(c(), "sub/chain/victim", "x"); }},
      {"remove through a . chain", [&] { return c().Remove("sub/chain/victim"); }},
      {"link that chains out through .", [&] { return c().Symlink("dot/dot/../../..", "sub/out2"); }},
      {"link to /", [&] { return c().Symlink("/", "sub/root"); }},
      {"link to the home", [&] { return c().Symlink(t_.root(), "sub/home"); }},
      {"hard link of a link that leads out", [&] { return Upload(c(), "hh/victim", "x"); }},
  };
  testing::RawSession raw({t_.Path("inbox"), WritePolicy::Beneath(t_.Path("inbox"))});
  // This links the symbolic link and not its target, and both names lie inside, so it is allowed.
  // Going through the new name must still fail, which the `hh/victim` entry tests.
  EXPECT_EQ(raw.Status(PacketWriter(PacketType::kExtended, 1).String(kExtHardlink).String("h").String("hh")),
            StatusCode::kOk);
  const Attrs mode{.flags = kAttrPermissions, .permissions = 0777};
  EXPECT_EQ(raw.Status(PacketWriter(PacketType::kSetstat, 2).String("h/victim").Attributes(mode)),
            StatusCode::kPermissionDenied);
  for (const auto& [name, change] : through) {
    const Error err = change();
    // "No such file" is accepted too, since a path may lead to nothing. The checks on disk below
    // show that nothing outside changed.
    EXPECT_TRUE(err && (IsPermission(err) || IsNotExist(err))) << name << ": " << (err ? err.Message() : "done");
  }
  EXPECT_EQ(ReadFile(t_.Path("victim")), "victim");
  EXPECT_EQ(fs::status(t_.Path("victim")).permissions() & fs::perms::others_write, fs::perms::none);
  EXPECT_EQ(Outside(), outside_before);
}

// A statvfs answer is read-only where the session's changes would be
// refused: everywhere for a read-only session, outside the folder (or
// through a link that leads out of it) for a beneath session, once writing
// was withdrawn; and it gives the file system's own figures.
TEST(SftpSession, StatVfsIsReadOnlyWhereChangesWouldBeRefused) {
  TempTree t;
  fs::create_directories(t.Path("inbox/sub"));
  fs::create_directories(t.Path("outside"));
  fs::create_directory_symlink(t.Path("outside"), t.Path("inbox/out"));
  // Declared before the sessions that ask it through a reference, so it outlives them.
  std::atomic<bool> allowed{true};
  ServerOptions withdrawable = Writable(t.root());
  withdrawable.still_writable = [&] { return allowed.load(); };
  struct Case {
    const char* name;
    ServerOptions options;
    std::vector<std::pair<std::string, bool>> read_only;  // path, expected
  };
  // An empty path is expected to answer like ".". For the beneath session ".." is the folder above
  // the inbox, and `out` lies inside by its name but leads outside.
  const std::vector<Case> cases = {
      {"unrestricted", Writable(t.root()), {{".", false}, {"", false}, {t.Path("outside"), false}}},
      {"read-only", {t.root(), WritePolicy::ReadOnly()}, {{".", true}, {"inbox", true}, {"/", true}}},
      {"beneath",
       {t.Path("inbox"), WritePolicy::Beneath(t.Path("inbox"))},
       {{".", false}, {"", false}, {"sub", false}, {t.Path("inbox/sub"), false}, {"..", true}, {"out", true},
        {t.Path("outside"), true}}},
  };
  for (const Case& k : cases) {
    TestSession s(k.options);
    ASSERT_TRUE(s.client().HasExtension(kExtStatVfs)) << k.name;
    for (const auto& [path, want] : k.read_only) {
      Result<FsStats> st = s.client().StatVfs(path);
      ASSERT_TRUE(st.ok()) << k.name << " " << path << ": " << st.error().Message();
      EXPECT_EQ(st->read_only(), want) << k.name << " " << path;
      // The real figures depend on the machine, so the test asks only that they are not zero.
      EXPECT_GT(st->blocks, 0u) << k.name << " " << path;
      EXPECT_GT(st->name_max, 0u) << k.name << " " << path;
    }
    EXPECT_TRUE(IsNotExist(s.client().StatVfs("missing").error())) << k.name;
  }

  TestSession s(withdrawable);
  EXPECT_FALSE(s.client().StatVfs(".")->read_only());
  allowed = false;
  // Same session, same path, a different answer: the callback has to be asked anew for a statvfs
  // and its earlier answer not kept.
  EXPECT_TRUE(s.client().StatVfs(".")->read_only());
  EXPECT_TRUE(s.client().RealPath(".").ok()) << "asking ends nothing";
}

// The right to change files is asked before every change: once it is
// withdrawn the next write to a file already open is refused and the
// session ends; reads before that were served.
TEST(SftpSession, WithdrawnWritingEndsTheSessionAtItsNextChange) {
  TempTree t;
  std::atomic<bool> allowed{true};
  ServerOptions o{t.root(), WritePolicy::Unrestricted()};
  o.still_writable = [&] { return allowed.load(); };
  testing::RawSession raw(o);
  // Creating the file is itself a change, so it has to happen while writing is still allowed.
  const std::string h = raw.OpenHandle("f", kOpenWrite | kOpenCreate);
  // `Status` waits for the answer, so this write is done before the right is withdrawn on the next
  // line.
  EXPECT_EQ(raw.Status(PacketWriter(PacketType::kWrite, 1).String(h).U64(0).String("one")), StatusCode::kOk);
  allowed = false;
  EXPECT_EQ(raw.Status(PacketWriter(PacketType::kWrite, 2).String(h).U64(3).String("two")),
            StatusCode::kPermissionDenied);
  EXPECT_TRUE(raw.Next().empty()) << "the session ended";
  // `Serve` returns an error after a withdrawn right, unlike after a normal end of the stream.
  EXPECT_TRUE(raw.Stop());
  EXPECT_EQ(ReadFile(t.Path("f")), "one");
}

// Open handles count against the connection's budget and the process's;
// an open past one fails with a message that names it, and the handles
// held go on working.
TEST(SftpSession, OpensPastTheHandleBudgetsFailAndTheOthersWork) {
  TempTree t;
  WriteFile(t.Path("f"), "content");
  auto conn = NewHandleBudget(3);
  ServerOptions o{t.root(), WritePolicy::ReadOnly()};
  o.connection_handles = conn;
  // Both sessions get the same budget object through the shared pointer. With two handles in `a`
  // and one in `b` the limit of 3 is reached, though neither session holds that many itself.
  TestSession a(o), b(o);
  auto f1 = a.client().Open("f");
  auto f2 = a.client().Open("f");
  auto f3 = b.client().Open("f");
  ASSERT_TRUE(f1.ok() && f2.ok() && f3.ok());
  Result<std::unique_ptr<File>> over = b.client().Open("f");
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().Message().find("too many open handles on this connection"), std::string::npos)
      << over.error().Message();
  EXPECT_FALSE(a.client().ReadDir(".").ok()) << "a folder is a handle too";
  std::string got(7, '\0');
  // Reads through a handle opened before the refused open, in the session that was refused. The
  // buffer has 7 bytes, the length of "content".
  Result<size_t> n = (*f3)->ReadAt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()), 0);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(got, "content");
  ASSERT_FALSE((*f1)->Close());
  // The place freed in session `a` is used by session `b`, as they share one count.
  EXPECT_TRUE(b.client().Open("f").ok()) << "a closed handle is given back";
  // The two counts are compared with each other and not with a number. They agree only while no
  // other session in the process holds handles.
  EXPECT_EQ(ProcessHandleBudget()->held(), conn->held());

  // The limits a client may ask for name the budget as the most it may open.
  RawSession raw(o);
  raw.Send(PacketWriter(PacketType::kExtended, 9).String(kExtLimits));
  const Bytes limits = raw.Next();
  Decoder d(limits);
  EXPECT_EQ(static_cast<PacketType>(d.U8()), PacketType::kExtendedReply);
  // The reply repeats the request's id, 9. Then come four 64-bit values in fixed order: the
  // largest packet, the largest read, the largest write and the number of open handles, here 3.
  EXPECT_EQ(d.U32(), 9u);
  EXPECT_EQ(d.U64(), kMaxPacket);
  EXPECT_EQ(d.U64(), kMaxReadWrite);
  EXPECT_EQ(d.U64(), kMaxReadWrite);
  EXPECT_EQ(d.U64(), conn->limit());
  EXPECT_TRUE(d.ok());
}

}  // namespace
}  // namespace halvern::sftp
