// The remote files client of one bridge against the server of another, both
// on fake engines: listing, the change calls, transfers with their progress
// documents and cancels, and the session pool on the fake clock.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "halvern/bridge/mesh_fs_test_util.h"
#include "halvern/bridge/sftp_pool.h"

namespace halvern::bridgetest {
namespace {

// Download and upload share this reply. It is compared as text, so the key order is part of the
// check.
constexpr const char* kCancelled = R"({"ok":false,"cancelled":true,"error":"transfer cancelled"})";

// The temporary stream closes at the end of the statement, so the data is on disk on return. An
// existing file is truncated first.
void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Records every document and hands the transfer documents to `on_transfers`.
class TransferListener : public bridge::StatusListener {
 public:
  // Runs inside OnStatus, while the bridge is delivering the document. It has no lock of its own,
  // so tests set it between transfers and not during one.
  std::function<void(const nlohmann::json&)> on_transfers;
  void OnStatus(const std::string& doc) override {
    nlohmann::json j = nlohmann::json::parse(doc);
    // Documents without a type get the empty default and are skipped like other kinds.
    if (j.value("type", "") != "sftpTransfers") return;
    {
      MutexLock l(mu_);
      docs_.push_back(j);
    }
    // Called after the lock is released, so the callback can call back into the bridge, or read
    // Docs(), without deadlocking on mu_ if that delivers another document.
    if (on_transfers) on_transfers(j);
  }
  std::vector<nlohmann::json> Docs() {
    MutexLock l(mu_);
    return docs_;
  }

 private:
  Mutex mu_;
  std::vector<nlohmann::json> docs_ HV_GUARDED_BY(mu_);
};

// A server in `root`, writable unless asked otherwise, and a second bridge
// as its client.
struct SftpPair {
  explicit SftpPair(bool writable = true) {
    server.Start(writable, root);
    csrv = client.UpAndRunning();
    client.b->SetListener(transfers);
  }
  nlohmann::json Call(const std::string& doc) { return nlohmann::json::parse(doc); }
  nlohmann::json List(const std::string& path) { return Call(client.b->SftpList(host(), path, 0, 0)); }
  std::string host() { return server.Host(); }
  // Counts the connections made through the client's engine. Tests use it to tell a reused session
  // from a new one.
  size_t Dials() { return csrv->Dials().size(); }
  // The pool's key is host and port, and it must match what the bridge builds for the same host. A
  // mismatch shows up in the Take calls below, whose dial function just returns an error.
  std::string Key() { return host() + ":41643"; }

  // Order matters here: the path strings are built from the temporary directories, and destruction
  // runs in reverse, so both bridges are gone before the directories they use.
  halvern::basetest::TempDir root_tmp{"bridge_test"}, local_tmp{"bridge_test"};
  std::string root = root_tmp.str();
  std::string local = local_tmp.str();
  MeshFSFixture server;
  BridgeFixture client;
  std::shared_ptr<FakeMeshServer> csrv;
  std::shared_ptr<TransferListener> transfers = std::make_shared<TransferListener>();
};

TEST(SftpPaths, ParentNormalizeAndModes) {
  // A drive counts as a root: "/C:" has no parent, and going up from "/C:/Users" stops at "/C:"
  // instead of "/".
  const std::pair<const char*, const char*> parents[] = {
      {"/", ""}, {"/C:", ""}, {"/C:/", ""}, {"/C:/Users", "/C:"}, {"/home/me", "/home"}, {"/home", "/"},
  };
  for (const auto& [path, parent] : parents) EXPECT_EQ(bridge::SFTPParent(path), parent) << path;
  // Backslashes become slashes, and a slash is put in front when the path starts with a letter and
  // a colon. "1:\x" has no drive letter, so it turns into "1:/x" without one.
  const std::pair<const char*, const char*> paths[] = {
      {"", ""}, {"C:\\Users\\me", "/C:/Users/me"}, {"c:", "/c:"}, {"1:\\x", "1:/x"}, {"/a\\b", "/a/b"},
  };
  for (const auto& [in, out] : paths) EXPECT_EQ(bridge::NormalizeSFTPPath(in), out) << in;
  // Letters for type and special bits come first, then the nine permission characters; a dash
  // stands in when there is no letter. Setuid on a plain file thus gives "u" plus "rwxr-xr-x",
  // while a sticky folder has two letters, "dt", and a string of eleven characters.
  const std::pair<uint32_t, const char*> modes[] = {
      {S_IFDIR | 0755, "drwxr-xr-x"}, {S_IFREG | 0644, "-rw-r--r--"},  {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFREG | S_ISUID | 0755, "urwxr-xr-x"}, {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
      {S_IFCHR | 0620, "Dcrw--w----"},  {S_IFIFO | 0600, "prw-------"}, {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFREG | S_ISGID | 0750, "grwxr-x---"}, {0, "----------"},
  };
  for (const auto& [mode, text] : modes) EXPECT_EQ(bridge::SFTPModeString(mode), text) << std::oct << mode;
}

// Whichever thread comes first dials, and the other has to end up on the same session. The
// expectation holds for any interleaving, including one list finishing before the other starts.
TEST(SftpClient, TwoListsAtOnceMakeOneDial) {
  SftpPair p;
  std::string a, b;
  std::thread t1([&] { a = p.client.b->SftpList(p.host(), "/", 0, 0); });
  std::thread t2([&] { b = p.client.b->SftpList(p.host(), "/", 0, 0); });
  t1.join();
  t2.join();
  EXPECT_TRUE(p.Call(a)["ok"].get<bool>()) << a;
  EXPECT_TRUE(p.Call(b)["ok"].get<bool>()) << b;
  EXPECT_EQ(p.Dials(), 1u);
  EXPECT_EQ(p.client.b->SftpPoolForTest()->Size(), 1u);
}

TEST(SftpClient, ListingStatAndModes) {
  SftpPair p;
  ASSERT_EQ(::mkdir((p.root + "/d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((p.root + "/st").c_str(), 0755), 0);
  // chmod sets the exact bits, whereas a mode given at creation is filtered by the umask.
  ASSERT_EQ(::chmod((p.root + "/st").c_str(), 01777), 0);
  WriteFile(p.root + "/f", "hello");
  ASSERT_EQ(::chmod((p.root + "/f").c_str(), 0644), 0);
  WriteFile(p.root + "/su", "");
  ASSERT_EQ(::chmod((p.root + "/su").c_str(), 04755), 0);
  ASSERT_EQ(::symlink("f", (p.root + "/ln").c_str()), 0);

  // Empty, "~" and blank paths all list the server's root folder and report its absolute path.
  for (const std::string path : {"", "~", " "}) {
    nlohmann::json j = p.List(path);
    ASSERT_TRUE(j["ok"].get<bool>()) << j;
    EXPECT_EQ(j["path"], p.root);
    EXPECT_EQ(j["parent"], std::filesystem::path(p.root).parent_path().string());
    std::map<std::string, nlohmann::json> by_name;
    for (const nlohmann::json& e : j["entries"]) by_name[e["name"]] = e;
    // Exactly the five names made above, so "." and ".." are not among the entries.
    ASSERT_EQ(by_name.size(), 5u) << j;
    EXPECT_EQ(by_name["d"]["mode"], "drwxr-xr-x");
    EXPECT_TRUE(by_name["d"]["dir"].get<bool>());
    EXPECT_EQ(by_name["f"]["mode"], "-rw-r--r--");
    EXPECT_EQ(by_name["f"]["size"], 5);
    EXPECT_FALSE(by_name["f"].contains("target"));
    // A listing describes the link itself and adds its target. SftpStat below follows the link: it
    // keeps the name "ln" but reports the 5 bytes and the mode of "f".
    EXPECT_EQ(by_name["ln"]["mode"], "Lrwxrwxrwx");
    EXPECT_EQ(by_name["ln"]["target"], "f");
    EXPECT_EQ(by_name["su"]["mode"], "urwxr-xr-x");
    EXPECT_EQ(by_name["st"]["mode"], "dtrwxrwxrwx");
  }
  EXPECT_EQ(p.List("/")["parent"], "");
  EXPECT_EQ(p.List(p.root + "/d/..")["path"], p.root);

  // A missing path is a successful answer with exists false, so callers can tell it from a failed
  // call.
  EXPECT_EQ(p.client.b->SftpStat(p.host(), p.root + "/missing", 0, 0), R"({"ok":true,"exists":false})");
  nlohmann::json st = p.Call(p.client.b->SftpStat(p.host(), p.root + "/ln", 0, 0));
  EXPECT_EQ(st["name"], "ln");
  EXPECT_EQ(st["size"], 5);
  EXPECT_EQ(st["mode"], "-rw-r--r--");
  EXPECT_EQ(p.Call(p.client.b->SftpList(" ", "", 0, 0))["error"], "host is required");
  EXPECT_EQ(p.Call(p.client.b->SftpStat(p.host(), "", 0, 0))["error"], "remotePath is required");
  // Every valid call above shared one session, and the two refused for missing arguments added no
  // dial.
  EXPECT_EQ(p.Dials(), 1u);
}

// The listing says when the server would refuse changes in the folder, so
// that the window offers none; a writable server's listing says nothing.
TEST(SftpClient, ListingOfAReadOnlyServerSaysSo) {
  for (const bool writable : {true, false}) {
    SftpPair p(writable);
    for (const std::string path : {"", "/"}) {
      nlohmann::json j = p.List(path);
      ASSERT_TRUE(j["ok"].get<bool>()) << j;
      if (writable) {
        EXPECT_FALSE(j.contains("readOnly")) << j;
      } else {
        EXPECT_EQ(j["readOnly"], true) << j;
      }
    }
    EXPECT_EQ(p.Dials(), 1u);
  }
}

TEST(SftpClient, MkdirRenameAndDelete) {
  SftpPair p;
  // Neither "full" nor "sub" exists yet, so the call has to create the parents as well. The
  // expected text matches because nlohmann::json dumps its keys sorted, "ok" before "path".
  EXPECT_EQ(p.client.b->SftpMkdir(p.host(), p.root + "/full/sub", 0, 0),
            nlohmann::json({{"ok", true}, {"path", p.root + "/full/sub"}}).dump());
  WriteFile(p.root + "/full/sub/file", "x");
  EXPECT_EQ(p.Call(p.client.b->SftpDelete(p.host(), p.root + "/full", false, 0, 0))["error"],
            "path is a directory (pass recursive=true to delete)");
  EXPECT_TRUE(PathExists(p.root + "/full/sub/file"));

  // A link to a folder goes as a link; what it points to stays.
  ASSERT_EQ(::symlink((p.root + "/full").c_str(), (p.root + "/lnk").c_str()), 0);
  // recursive is true on purpose: that is the case in which following the link would delete the
  // folder behind it.
  EXPECT_EQ(p.client.b->SftpDelete(p.host(), p.root + "/lnk", true, 0, 0), R"({"ok":true})");
  EXPECT_FALSE(PathExists(p.root + "/lnk"));
  EXPECT_TRUE(PathExists(p.root + "/full/sub/file"));

  EXPECT_EQ(p.Call(p.client.b->SftpRename(p.host(), p.root + "/full", p.root + "/moved", 0, 0))["path"],
            p.root + "/moved");
  EXPECT_EQ(p.client.b->SftpDelete(p.host(), p.root + "/moved", true, 0, 0), R"({"ok":true})");
  EXPECT_FALSE(PathExists(p.root + "/moved"));
  EXPECT_EQ(p.Call(p.client.b->SftpRename(p.host(), "", "x", 0, 0))["error"], "oldPath and newPath are required");
  // rfind with position 0 is a prefix test. What follows "stat: " comes from the failed lookup and
  // is left open.
  EXPECT_EQ(p.Call(p.client.b->SftpDelete(p.host(), p.root + "/gone", false, 0, 0))["error"].get<std::string>().rfind(
                "stat: ", 0),
            0u);
}

TEST(SftpClient, DownloadAndItsProgressDocuments) {
  SftpPair p;
  const std::string data(300000, 'd');
  WriteFile(p.root + "/big", data);
  const std::string dst = p.local + "/big";
  nlohmann::json r = p.Call(p.client.b->SftpDownload(p.host(), p.root + "/big", dst, "t1", 0, 0));
  EXPECT_EQ(r, nlohmann::json({{"ok", true}, {"bytes", data.size()}, {"path", dst}}));
  EXPECT_EQ(ReadAll(dst), data);
  EXPECT_FALSE(PathExists(dst + ".part"));

  const std::vector<nlohmann::json> docs = p.transfers->Docs();
  // Guards the indexing below, which takes docs[1] and the last but one.
  ASSERT_GE(docs.size(), 4u);
  // The first document goes out before the remote size is known, so its total is -1. The second
  // one carries the size.
  const nlohmann::json first = {{"id", "t1"}, {"op", "download"}, {"bytes", 0}, {"total", -1}};
  EXPECT_EQ(docs[0]["transfers"], nlohmann::json::array({first}));
  EXPECT_EQ(docs[1]["transfers"][0]["total"], data.size());
  EXPECT_EQ(docs[docs.size() - 2]["transfers"][0]["bytes"], data.size());  // the forced one
  // With no transfer left the key is missing altogether; there is no empty array.
  EXPECT_FALSE(docs.back().contains("transfers"));
  // The fake clock stands still: nothing but the start, the total, the
  // forced document and the end.
  EXPECT_EQ(docs.size(), 4u);
}

TEST(SftpClient, CancelledDownloadLeavesNothing) {
  SftpPair p;
  WriteFile(p.root + "/big", std::string(300000, 'd'));
  const std::string dst = p.local + "/kept";
  WriteFile(dst, "mine");
  p.transfers->on_transfers = [&](const nlohmann::json& j) {
    // The closing document has no "transfers", and indexing a const json with a missing key is
    // undefined, so contains() goes first. Waiting for a known total puts the cancel at a fixed
    // point, after the size lookup and before the copy is complete.
    if (j.contains("transfers") && j["transfers"][0]["total"] != -1) {
      EXPECT_EQ(p.client.b->SftpCancel("t1"), R"({"ok":true,"cancelled":true})");
    }
  };
  EXPECT_EQ(p.client.b->SftpDownload(p.host(), p.root + "/big", dst, "t1", 0, 0), kCancelled);
  // The file that was already at the destination survives the cancel untouched.
  EXPECT_EQ(ReadAll(dst), "mine");
  EXPECT_FALSE(PathExists(dst + ".part"));
  // The id is released once the download has returned, so a late cancel finds nothing.
  EXPECT_EQ(p.client.b->SftpCancel("t1"), R"({"ok":false,"error":"transfer is not active"})");
}

TEST(SftpClient, UploadReplacesOnlyWhenComplete) {
  SftpPair p;
  const std::string remote = p.root + "/orig";
  WriteFile(remote, "original");
  const std::string data(300000, 'u');
  WriteFile(p.local + "/up", data);

  p.transfers->on_transfers = [&](const nlohmann::json& j) {
    if (j.contains("transfers") && j["transfers"][0]["total"] != -1) (void)p.client.b->SftpCancel("c");
  };
  // The cancel comes from inside the progress document, as in the download test. The remote file
  // must keep its old content, and no partial file may stay beside it.
  EXPECT_EQ(p.client.b->SftpUpload(p.host(), p.local + "/up", remote, "c", 0, 0), kCancelled);
  EXPECT_EQ(ReadAll(remote), "original");
  EXPECT_FALSE(PathExists(remote + ".part"));
  p.transfers->on_transfers = nullptr;

  // A folder opens but cannot be read: the copy fails.
  const std::string failed = p.client.b->SftpUpload(p.host(), p.local, remote, "f", 0, 0);
  EXPECT_EQ(p.Call(failed)["error"].get<std::string>().rfind("copy: ", 0), 0u) << failed;
  EXPECT_EQ(ReadAll(remote), "original");

  // The remote file exists at this point, so success also shows that the final step replaces an
  // existing target.
  EXPECT_EQ(p.Call(p.client.b->SftpUpload(p.host(), p.local + "/up", remote, "u", 0, 0)),
            nlohmann::json({{"ok", true}, {"bytes", data.size()}, {"path", remote}}));
  EXPECT_EQ(ReadAll(remote), data);
  EXPECT_FALSE(PathExists(remote + ".part"));
}

TEST(SftpClient, TransferIdRules) {
  SftpPair p;
  WriteFile(p.root + "/f", "x");
  std::string second;
  // Starting the second download from the first one's document guarantees that "dup" is active at
  // that moment. The check on `second` keeps later documents from starting another once a reply is
  // stored.
  p.transfers->on_transfers = [&](const nlohmann::json&) {
    if (second.empty()) second = p.client.b->SftpDownload(p.host(), p.root + "/f", p.local + "/g", "dup", 0, 0);
  };
  EXPECT_TRUE(p.Call(p.client.b->SftpDownload(p.host(), p.root + "/f", p.local + "/f", "dup", 0, 0))["ok"].get<bool>());
  EXPECT_EQ(second, R"({"ok":false,"error":"transferId already active"})");
  // The refusal comes before the local file is created, and the first download finishes as if
  // nothing had happened.
  EXPECT_FALSE(PathExists(p.local + "/g"));
  EXPECT_EQ(ReadAll(p.local + "/f"), "x");
  EXPECT_EQ(p.client.b->SftpUpload(p.host(), p.local + "/f", p.root + "/h", "", 0, 0),
            R"({"ok":false,"error":"transferId is required"})");
  EXPECT_EQ(p.client.b->SftpCancel("nope"), R"({"ok":false,"error":"transfer is not active"})");
}

TEST(SftpClient, BrokenSessionLeavesThePool) {
  SftpPair p;
  ASSERT_TRUE(p.List("/")["ok"].get<bool>());
  {
    // The dial function fails, so a successful Take proves that the session came from the pool.
    // The lease ends with the block, which hands the broken session back before the next list.
    Result<bridge::SftpLease> s =
        p.client.b->SftpPoolForTest()->Take(Background(), p.Key(), [] { return Error::New("no dial expected"); });
    ASSERT_TRUE(s.ok()) << s.error().Message();
    (void)s->client().Close();  // the connection breaks under the pool
  }
  // The first list after the break takes the dead session and fails without a retry, but drops it
  // from the pool. The list after that dials again, which makes two dials in all.
  EXPECT_FALSE(p.List("/")["ok"].get<bool>());
  EXPECT_EQ(p.client.b->SftpPoolForTest()->Size(), 0u);
  EXPECT_TRUE(p.List("/")["ok"].get<bool>());
  EXPECT_EQ(p.Dials(), 2u);
}

TEST(SftpClient, IdleSessionsCloseAfter90sAndCloseAllEmptiesThePool) {
  SftpPair p;
  const std::shared_ptr<bridge::SftpPool>& pool = p.client.b->SftpPoolForTest();
  ASSERT_TRUE(p.List("/")["ok"].get<bool>());
  // The limit is exclusive: a session idle for exactly 90 s stays. The next advance brings it to
  // 180 s and it is closed.
  p.client.clock->Advance(std::chrono::seconds(90));
  EXPECT_EQ(pool->Size(), 1u);  // idle 90 s, not more
  p.client.clock->Advance(std::chrono::seconds(90));
  EXPECT_EQ(pool->Size(), 0u);

  ASSERT_TRUE(p.List("/")["ok"].get<bool>());
  EXPECT_EQ(p.Dials(), 2u);
  {
    // A leased session is not idle, however far the clock moves. RealPath shows that the
    // connection itself still works after 300 s, beyond its entry being counted.
    Result<bridge::SftpLease> busy = pool->Take(Background(), p.Key(), [] { return Error::New("no dial expected"); });
    ASSERT_TRUE(busy.ok());
    p.client.clock->Advance(std::chrono::seconds(300));
    EXPECT_EQ(pool->Size(), 1u);
    EXPECT_TRUE(busy->client().RealPath(".").ok());
  }
  pool->CloseAll();
  EXPECT_EQ(pool->Size(), 0u);
  // CloseAll leaves the pool usable: the next list dials a third time and puts a session back.
  ASSERT_TRUE(p.List("/")["ok"].get<bool>());
  EXPECT_EQ(p.Dials(), 3u);
  // Taking the bridge down has a live session to close, the one from the list just above.
  EXPECT_FALSE(p.client.b->Down());
  EXPECT_EQ(pool->Size(), 0u);
}

// A peer that takes the connection and never speaks: connecting ends at
// the caller's limit, and nothing enters the pool.
TEST(SftpClient, SilentPeerFailsWithinTheLimit) {
  BridgeFixture client;
  ASSERT_TRUE(client.UpAndRunning());
  // Nothing calls Accept on this listener. The kernel completes the TCP connection from the
  // backlog, so the dial succeeds and the client is left waiting in the handshake. Port 0 lets the
  // system choose a free port.
  Result<std::shared_ptr<netio::Listener>> ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
  // Measured in real time: the test does not move the fake clock, so the 300 ms limit has to run
  // out on its own.
  const auto start = std::chrono::steady_clock::now();
  // The host argument carries its own port here, which is how the call reaches the listener.
  nlohmann::json r = nlohmann::json::parse(client.b->SftpList((*ln)->LocalAddr().String(), "/", 0, 300));
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("silent peer: failed after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(r["error"].get<std::string>().rfind("mesh-fs handshake: ", 0), 0u) << r;
  EXPECT_LT(took, std::chrono::milliseconds(900));  // a hang guard: three times the limit
  EXPECT_EQ(client.b->SftpPoolForTest()->Size(), 0u);
}

}  // namespace
}  // namespace halvern::bridgetest
