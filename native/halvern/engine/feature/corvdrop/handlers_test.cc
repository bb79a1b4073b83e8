/*
 * Runs the local file routes and the peer put route in process against a real Extension whose
 * files live in a temporary directory. Both fixtures follow one pattern: SetUp initialises the
 * extension with a fake host and hangs it on a fake backend, and Do sends one request through the
 * handler and returns the recorded reply. Tests change fixture state between requests, by firing
 * host hooks, writing files into the store's directory or clearing the backend's extension, so the
 * order of steps within a test matters.
 */
#include "feature/corvdrop/handlers.h"

#include <gtest/gtest.h>

#include <mutex>

#include "feature/corvdrop/corvdrop_test_util.h"
#include "ipn/localapi/localapi_test_util.h"
#include "ipn/localapi/localapitest/fake_backend.h"

namespace halvern::corvdrop {
namespace {

class extBackend final : public localapitest::FakeBackend {
 public:
  // Clearing ext makes the lookup fail, which is how the tests reach the replies for an absent
  // extension.
  std::shared_ptr<ipnext::Extension> FindExtension(std::type_index type) override {
    if (ext && type == std::type_index(typeid(Extension))) return ext;
    return nullptr;
  }
  std::shared_ptr<Extension> ext;
};

class LocalRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.PermitRead = true;
    h_.PermitWrite = true;
    // The actor is not owned here, so the shared_ptr gets a deleter that does nothing.
    h_.Actor = std::shared_ptr<const ipnauth::Actor>(&ipnauth::Self(), [](const ipnauth::Actor*) {});
    h_.set_backend(b_);
    ext_ = std::make_shared<Extension>(logger::Logf(), sb_);
    // User id 7 and login u@x lead to the directory files/u-x-uid-7 that the tests read and write
    // directly, so changing either breaks their paths.
    host_.profile = testProfile(7, "u@x");
    ASSERT_FALSE(ext_->Init(host_));
    b_->ext = ext_;
  }
  httpapi::ResponseRecorder Do(const httpapi::Request& r) {
    httpapi::ResponseRecorder w;
    h_.ServeHTTP(w, r);
    return w;
  }
  // Stores a file through the manager, without the peer route. The id n5 is recorded without its
  // leading n, which is why the listing shows sender 5.
  void receive(const std::string& name, const std::string& data, const std::string& id = "n5") {
    auto body = httpapi::StringBody(data);
    ASSERT_TRUE(ext_->manager()->PutFile(id, name, *body, 0, static_cast<int64_t>(data.size())).ok());
  }
  // The comma expression calls ensureRegistered() while the fixture is being built, ahead of the
  // members below and of SetUp. Members are built in this order and destroyed in reverse, so root_
  // has to stay above sb_, which takes its directory.
  bool registered_ = (ensureRegistered(), true);
  TempRoot root_;
  FakeSafeBackend sb_{root_.dir()};
  FakeHost host_;
  std::shared_ptr<Extension> ext_;
  std::shared_ptr<extBackend> b_ = std::make_shared<extBackend>();
  localapi::Handler h_;
};

TEST_F(LocalRoutesTest, FilesListing) {
  auto w = Do(localapi::LocalRequest("GET", "/localapi/v0/files/"));
  EXPECT_EQ(w.code(), 200);
  // An empty file list is encoded as null, while the targets route answers [] for an empty one.
  EXPECT_EQ(w.body(), "null\n");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(Do(localapi::LocalRequest("GET", "/localapi/v0/files/?waitsec=1")).body(), "null\n");
  auto bad = Do(localapi::LocalRequest("GET", "/localapi/v0/files/?waitsec=x"));
  EXPECT_EQ(bad.code(), 400);
  EXPECT_EQ(bad.body(), "invalid waitsec\n");
  EXPECT_EQ(Do(localapi::LocalRequest("POST", "/localapi/v0/files/")).body(), "want GET to list files\n");
  receive("a b.txt", "hello");
  auto list = Do(localapi::LocalRequest("GET", "/localapi/v0/files/?waitsec=0"));
  EXPECT_EQ(list.body(), "[{\"Name\":\"a b.txt\",\"Size\":5,\"SenderID\":\"5\"}]\n");
  // Waiting returns at once when a file is there.
  EXPECT_EQ(Do(localapi::LocalRequest("GET", "/localapi/v0/files/?waitsec=30")).body(), list.body());
}

TEST_F(LocalRoutesTest, FilesDownloadAndDelete) {
  receive("a b.txt", "hello");
  auto dl = Do(localapi::LocalRequest("GET", "/localapi/v0/files/a%20b.txt"));
  EXPECT_EQ(dl.code(), 200);
  EXPECT_EQ(dl.body(), "hello");
  EXPECT_EQ(dl.sent_header().Get("Content-Length"), "5");
  EXPECT_EQ(dl.sent_header().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(Do(localapi::LocalRequest("GET", "/localapi/v0/files/%zz")).body(), "bad filename\n");
  // The marker is written by hand: the data file is still on disk, yet OpenFile treats a name with
  // a .deleted companion as nonexistent. The reply names the file only in redacted form.
  root_.write("files/u-x-uid-7/a b.txt.deleted", "");
  auto marked = Do(localapi::LocalRequest("GET", "/localapi/v0/files/a%20b.txt"));
  EXPECT_EQ(marked.code(), 500);
  EXPECT_EQ(marked.body(), "open " + redactString("a b.txt") + ": file does not exist\n");
  auto del = Do(localapi::LocalRequest("DELETE", "/localapi/v0/files/a%20b.txt"));
  // DeleteFile does not look at the marker, so the data file goes and the reply is an empty 204.
  EXPECT_EQ(del.code(), 204);
  EXPECT_EQ(del.body(), "");
  EXPECT_FALSE(root_.exists("files/u-x-uid-7/a b.txt"));
  // PermitRead is still true, so this shows that even listing needs write permission.
  h_.PermitWrite = false;
  EXPECT_EQ(Do(localapi::LocalRequest("GET", "/localapi/v0/files/")).body(), "file access denied\n");
}

TEST_F(LocalRoutesTest, FileTargetsAndMissingExtension) {
  auto w = Do(localapi::LocalRequest("GET", "/localapi/v0/file-targets"));
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), "{\"error\":\"not connected to the corvnet\"}\n");
  // The Running state and a self node are both delivered before the route is asked again; it then
  // has a list to give, though an empty one.
  for (auto& f : host_.hooks.BackendStateChange) f(ipn::State::Running);
  for (auto& f : host_.hooks.OnSelfChange) f(testNode("nself", "self", 7, true, {}, true));
  EXPECT_EQ(Do(localapi::LocalRequest("GET", "/localapi/v0/file-targets")).body(), "[]\n");
  EXPECT_EQ(Do(localapi::LocalRequest("POST", "/localapi/v0/file-targets")).body(), "want GET to list targets\n");
  b_->ext = nullptr;
  EXPECT_EQ(Do(localapi::LocalRequest("GET", "/localapi/v0/files/")).body(), "misconfigured corvdrop extension\n");
  EXPECT_EQ(Do(localapi::LocalRequest("GET", "/localapi/v0/file-targets")).body(),
            "misconfigured corvdrop extension\n");
}

class PeerPutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ext_ = std::make_shared<Extension>(logger::Logf(), sb_);
    host_.profile = testProfile(7, "u@x");
    ASSERT_FALSE(ext_->Init(host_));
    // The last argument gives this node the file-sharing capability; WhoMayPut later passes false
    // to take it away.
    for (auto& f : host_.hooks.OnSelfChange) f(testNode("nself", "self", 7, true, {}, true));
    backend_->ext = ext_;
    ph_.backend = backend_;
    ph_.peer = testNode("nPeer", "peer", 7);
    ph_.selfUntagged = true;
    ph_.remote = *netip::ParseAddrPort("100.64.0.9:1234");
    // The lock is needed because the 409 test runs handlePeerPut on two threads, and both may log.
    ph_.logf = logger::FromLines([this](std::string_view l) {
      MutexLock lk(mu_);
      logs_.emplace_back(l);
    });
  }
  httpapi::ResponseRecorder Do(std::string method, std::string path, std::string body = "",
                               std::string range = "") {
    httpapi::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    // Read before the next statement moves body away; in the other order the length could be
    // wrong.
    r.content_length = static_cast<int64_t>(body.size());
    r.body = httpapi::StringBody(std::move(body));
    if (!range.empty()) r.header.Set("Range", range);
    httpapi::ResponseRecorder w;
    handlePeerPut(ph_, w, r);
    return w;
  }
  TempRoot root_;
  FakeSafeBackend sb_{root_.dir()};
  FakeHost host_;
  std::shared_ptr<Extension> ext_;
  std::shared_ptr<FakePeerBackend> backend_ = std::make_shared<FakePeerBackend>();
  FakePeerAPIHandler ph_;
  Mutex mu_;
  std::vector<std::string> logs_ HV_GUARDED_BY(mu_);
};

TEST_F(PeerPutTest, PutListAndHashStream) {
  auto w = Do("PUT", "/v0/put/a%20b.bin", "abc", "bytes=0-");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "{}\n");
  EXPECT_EQ(root_.read("files/u-x-uid-7/a b.bin"), "abc");
  EXPECT_EQ(Do("GET", "/v0/put/").body(), "null\n");
  // 65537 is kBlockSize plus one, so the hash stream must hold a block of 65536, a block of 1 and
  // then the end. The file name carries the sender's id, nPeer, as partialSuffix builds it.
  root_.write("files/u-x-uid-7/c.bin.nPeer.partial", std::string(65537, 'x'));
  EXPECT_EQ(Do("GET", "/v0/put/").body(), "[\"c.bin.nPeer.partial\"]\n");
  auto hs = Do("GET", "/v0/put/c.bin");
  EXPECT_EQ(hs.code(), 200);
  auto dec = hashStreamDecoder::FromString(hs.body());
  auto b1 = dec.Next();
  auto b2 = dec.Next();
  auto b3 = dec.Next();
  ASSERT_TRUE(b1.ok() && *b1 && b2.ok() && *b2 && b3.ok()) << hs.body();
  EXPECT_EQ((*b1)->Size, 65536);
  EXPECT_EQ((*b2)->Size, 1);
  EXPECT_FALSE(b3->has_value());
  EXPECT_EQ(Do("GET", "/v0/put/missing").body(), "");
  // A resume at the end of the partial completes it.
  auto r = Do("PUT", "/v0/put/c.bin", "y", "bytes=65537-");
  EXPECT_EQ(r.code(), 200) << r.body();
  // 65537 bytes were already there and the resume added one.
  EXPECT_EQ(root_.read("files/u-x-uid-7/c.bin").size(), 65538u);
  MutexLock lk(mu_);
  ASSERT_FALSE(logs_.empty());
  // rfind from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(logs_.back().rfind("got put of <=1MB in ", 0), 0u) << logs_.back();
  EXPECT_NE(logs_.back().find("from 100.64.0.9/peer"), std::string::npos) << logs_.back();
}

TEST_F(PeerPutTest, Errors) {
  struct Case {
    std::string method, path, range;
    int code;
    std::string body;
  };
  // Most Range rows fail as malformed headers. bytes=100- is well formed and fails later, because
  // there is no partial that reaches byte 100. x.partial is refused since the store keeps that
  // suffix for its own files.
  const std::vector<Case> cases = {
      {"PUT", "/v0/put/x", "bytes=100-200", 400, "invalid Range header\n"},
      {"PUT", "/v0/put/x", "bytes=-100", 400, "invalid Range header\n"},
      {"PUT", "/v0/put/x", "bytes=1-,2-", 400, "invalid Range header\n"},
      {"PUT", "/v0/put/x", "items=1-", 400, "invalid Range header\n"},
      {"PUT", "/v0/put/x", "bytes=1-,,2-", 400, "invalid Range header\n"},
      {"PUT", "/v0/put/%zz", "", 400, "invalid filename\n"},
      {"PUT", "/v0/put/", "", 400, "invalid filename\n"},
      {"PUT", "/v0/put/x.partial", "", 400, "invalid filename\n"},
      {"PUT", "/v0/put/x", "bytes=100-", 500, "offset 100 out of range\n"},
      {"POST", "/v0/put/x", "", 405, "expected method GET or PUT\n"},
      {"PUT", "/v0/other", "", 403, "misconfigured internals\n"},
  };
  for (const auto& c : cases) {
    auto w = Do(c.method, c.path, "data", c.range);
    EXPECT_EQ(w.code(), c.code) << c.method << " " << c.path << " " << c.range;
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.path << " " << c.range;
  }
}

TEST_F(PeerPutTest, WhoMayPut) {
  // A tagged peer (not self-untagged) needs the file-send capability.
  ph_.selfUntagged = false;
  auto w = Do("PUT", "/v0/put/t1", "x");
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(w.body(), "Corvdrop disabled; no storage directory\n");
  // The capability carries no values; its presence alone is enough.
  ph_.caps[corvcfg::peercap::Cap(capFileSend())] = std::vector<corvcfg::RawMessage>{};
  EXPECT_EQ(Do("PUT", "/v0/put/t1", "x").code(), 200);
  // Unsigned peer API only: never.
  corvcfg::Node n = *ph_.peer.AsStruct();
  n.UnsignedPeerAPIOnly = true;
  ph_.peer = corvcfg::NodeView(n);
  EXPECT_EQ(Do("PUT", "/v0/put/t2", "x").code(), 403);
  // Without the file-sharing capability of this node.
  ph_.peer = testNode("nPeer", "peer", 7);
  for (auto& f : host_.hooks.OnSelfChange) f(testNode("nself", "self", 7, true, {}, false));
  EXPECT_EQ(Do("PUT", "/v0/put/t3", "x").code(), 403);
  // No manager: 500, logged.
  for (auto& f : host_.hooks.ProfileStateChange) f(testProfile(0, ""), {}, false);
  // The empty profile leaves the extension in place but without a manager. Clearing the extension
  // afterwards gives the separate miswired reply.
  auto nm = Do("PUT", "/v0/put/t4", "x");
  EXPECT_EQ(nm.code(), 500);
  EXPECT_EQ(nm.body(), "failed to get corvdrop manager\n");
  backend_->ext = nullptr;
  EXPECT_EQ(Do("PUT", "/v0/put/t4", "x").body(), "miswired\n");
}

TEST_F(PeerPutTest, SecondPutOfTheSameNameWhileTheFirstRunsIs409) {
  // The two halves add up to the declared length of 6; PutFile rejects any other total.
  gateBody first("abc", "def");
  std::thread t([&] {
    httpapi::Request r;
    r.method = "PUT";
    r.path = "/v0/put/same";
    r.content_length = 6;
    // first lives on this stack, so the deleter does nothing and the thread has to be joined
    // before the test returns.
    r.body = std::shared_ptr<httpapi::Body>(&first, [](httpapi::Body*) {});
    httpapi::ResponseRecorder w;
    handlePeerPut(ph_, w, r);
  });
  // PutFile enters a transfer in its table before it reads the body, so by now the second put is
  // sure to find the entry. Without this wait the second could run first and succeed.
  first.WaitReached();
  auto w = Do("PUT", "/v0/put/same", "zzzzzz");
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(w.body(), "file already exists\n");
  first.Release();
  t.join();
  // The refused put left the first one's partial file alone.
  EXPECT_EQ(root_.read("files/u-x-uid-7/same"), "abcdef");
}

}  // namespace
}  // namespace halvern::corvdrop
