// Two nodes on loopback: B's peer API on 127.0.0.3 (the real peer API
// server), A dialling from 127.0.0.2 with A's local API over memnet or a Unix
// socket; a fake WhoIs names the peers. A scripted peer on 127.0.0.3 stands in
// for B where B's answers must be chosen.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <random>

#include "base/hex.h"
#include "client/local/local.h"
#include "feature/corvdrop/corvdrop_test_util.h"
#include "feature/corvdrop/handlers.h"
#include "ipn/localapi/localapi_test_util.h"
#include "ipn/localapi/localapitest/fake_backend.h"
#include "ipn/peerapi/server.h"
#include "net/httpserve/httpserve.h"
#include "net/memnet/listener.h"
#include "net/netio/forwarding_conn.h"
#include "net/netio/socket.h"
#include "types/netmap/netmap.h"

namespace halvern::corvdrop {
namespace {

class twoPeerBackend final : public localapitest::FakeBackend {
 public:
  // serveFilePut and singleFilePut find their extension through this lookup, so bA_->ext must be
  // set before a request is served. Other types, or an unset ext, give null.
  std::shared_ptr<ipnext::Extension> FindExtension(std::type_index type) override {
    if (ext && type == std::type_index(typeid(Extension))) return ext;
    return nullptr;
  }
  std::shared_ptr<Extension> ext;
};

// Keeps the start of what is written on a connection: the request heads.
class recordingConn final : public netio::ForwardingConn {
 public:
  recordingConn(std::shared_ptr<netio::Conn> c, std::function<void(std::string_view)> rec)
      : ForwardingConn(std::move(c)), rec_(std::move(rec)) {}
  Result<size_t> Write(std::span<const uint8_t> b) override {
    // The limit holds per connection: with 4000 bytes seen, a write of 500 records its first 96,
    // and later writes pass through unrecorded. This keeps megabytes of file data out of the log
    // of heads.
    if (seen_ < 4096) {
      rec_(std::string_view(reinterpret_cast<const char*>(b.data()), std::min<size_t>(b.size(), 4096 - seen_)));
      seen_ += b.size();
    }
    return c_->Write(b);
  }
  using ForwardingConn::Write;

 private:
  std::function<void(std::string_view)> rec_;
  size_t seen_ = 0;
};

// A fixed seed gives the same bytes on every run, so a failure can be repeated, and different
// seeds keep the tests' files distinct.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string sha256Hex(std::string_view s) {
  uint8_t sum[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), sum, &len, EVP_sha256(), nullptr);
  return HexEncode(std::span<const uint8_t>(sum, 32));
}

// Builds the checksum a peer would report for a block it holds. The algorithm name must be the one
// resumeReader accepts, or each resume case would end at offset 0.
blockChecksum checksumOf(std::string_view block) {
  blockChecksum cs;
  unsigned int len = 0;
  EVP_Digest(block.data(), block.size(), cs.Checksum.sum.data(), &len, EVP_sha256(), nullptr);
  cs.Algorithm = "sha256";
  cs.Size = static_cast<int64_t>(block.size());
  return cs;
}

// A peer API that answers as a script says and keeps what it was sent.
class scriptedPeer {
 public:
  // One received PUT as the peer saw it: range is empty when the request had no Range header, and
  // body holds the bytes that actually arrived.
  struct Put {
    std::string range;
    int64_t contentLength;
    std::string body;
  };
  // Port 0 lets the kernel pick a free one, which url_ then carries. If listening fails, url_
  // stays empty, which is why the tests check url() before going on.
  scriptedPeer() {
    auto ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.3:0"));
    if (!ln.ok()) return;
    url_ = "http://" + (*ln)->LocalAddr().String();
    srv_ = std::make_unique<httpserve::Server>(*ln, [this](httpapi::ResponseWriter& w, const httpapi::Request& r) {
      // A GET is the sender asking for block checksums; it gets hashBody, or a plain error if
      // hashStatus is anything but 200.
      if (r.method == "GET") {
        MutexLock l(mu);
        if (hashStatus != 200) return httpapi::Error(w, "no", hashStatus);
        w.Write(hashBody);
        return;
      }
      std::string body;
      uint8_t buf[65536];
      // The body is read before mu is taken, so a slow upload doesn't block Puts(). End of input
      // and a broken connection both end the loop, and what came so far is recorded.
      for (;;) {
        auto n = r.body->Read(buf);
        if (!n.ok()) break;
        body.append(reinterpret_cast<const char*>(buf), *n);
      }
      int code;
      {
        MutexLock l(mu);
        puts.push_back({r.header.Get("Range"), r.content_length, body});
        // Statuses are matched to PUTs by order of arrival: with {200, 409, 200} the second PUT
        // gets 409. PUTs beyond the end of the list get 200.
        code = putStatus.size() >= puts.size() ? putStatus[puts.size() - 1] : 200;
      }
      if (code == 409) return httpapi::Error(w, "file already exists", 409);
      w.WriteHeader(code);
      w.Write("{}\n");
    });
  }
  const std::string& url() const { return url_; }
  std::vector<Put> Puts() {
    MutexLock l(mu);
    return puts;
  }

  // Tests set the three script fields under this lock before the push, since the handler reads
  // them while serving requests.
  Mutex mu;
  int hashStatus HV_GUARDED_BY(mu) = 200;
  std::string hashBody HV_GUARDED_BY(mu);
  std::vector<int> putStatus HV_GUARDED_BY(mu);
  std::vector<Put> puts HV_GUARDED_BY(mu);

 private:
  std::string url_;
  std::unique_ptr<httpserve::Server> srv_;  // last: stopped first
};

class TwoPeerTest : public ::testing::Test {
 protected:
  // Sets up B first, because A needs the URL that B's listener gets. Both nodes belong to user 7,
  // and the tests then drive the whole path from lc_ through A's local API to B's peer API.
  void SetUp() override {
    // B: a receiving node behind the real peer API server on 127.0.0.3.
    extB_ = std::make_shared<Extension>(logger::Discard, sbB_);
    hostB_.profile = testProfile(7, "u@x");
    ASSERT_FALSE(extB_->Init(hostB_));
    nodeB_ = testNode("nB", "b", 7, true, {"127.0.0.3/32"}, true);
    nodeA_ = testNode("nA", "a", 7, true, {"127.0.0.2/32"}, true);
    // Calls the hooks by hand, as no engine runs here: they tell the extension that the backend is
    // running and which node it is.
    for (auto& f : hostB_.hooks.BackendStateChange) f(ipn::State::Running);
    for (auto& f : hostB_.hooks.OnSelfChange) f(nodeB_);
    pbB_->ext = extB_;
    auto nm = std::make_shared<netmap::NetworkMap>();
    nm->SelfNode = nodeB_;
    pbB_->nm = nm;
    {
      MutexLock l(pbB_->mu);
      corvcfg::UserProfile up;
      up.ID = 7;
      // B names a caller by source address, and this is the one entry set here. It is why A's
      // transport, the cut upload and curl must all come from 127.0.0.2.
      pbB_->whois["127.0.0.2"] = {nodeA_, corvcfg::UserProfileView(up)};
    }
    psB_ = peerapi::Server::New(pbB_, logger::Discard);
    auto ln = psB_->Listen(*netip::ParseAddr("127.0.0.3"));
    ASSERT_TRUE(ln.ok()) << ln.error().Message();
    lnB_ = *ln;
    lnB_->StartServe();
    urlB_ = lnB_->urlStr;

    // A: the sender, dialling from 127.0.0.2.
    extA_ = std::make_shared<Extension>(logger::FromLines([this](std::string_view l) {
                                          MutexLock lk(mu_);
                                          logsA_.emplace_back(l);
                                        }),
                                        sbA_);
    hostA_.profile = testProfile(7, "u@x");
    ASSERT_FALSE(extA_->Init(hostA_));
    for (auto& f : hostA_.hooks.BackendStateChange) f(ipn::State::Running);
    for (auto& f : hostA_.hooks.OnSelfChange) f(nodeA_);
    hostA_.nb->peers = {nodeB_};
    // Tests that need chosen answers replace this URL with a scriptedPeer's, and A then sends nB's
    // files there.
    hostA_.nb->urls["nB"] = urlB_;
    auto t = std::make_shared<httpclient::Transport>();
    t->dial_context = [this](const Context& ctx, std::string_view, std::string_view address) -> Result<std::shared_ptr<netio::Conn>> {
      HV_ASSIGN_OR_RETURN(auto to, netip::ParseAddrPort(address));
      HV_ASSIGN_OR_RETURN(auto c, netio::DialTCP(ctx, to, [](std::string_view, std::string_view, int fd) -> Error {
                            sockaddr_in sa{};
                            sa.sin_family = AF_INET;
                            sa.sin_addr.s_addr = htonl(0x7f000002);
                            if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
                              return Error::New("bind 127.0.0.2");
                            }
                            return Error();
                          }));
      // Recording at the connection shows the heads as they went over the wire, which putHeads
      // searches later. Heads from all of A's connections collect in the one sent_ string.
      return std::shared_ptr<netio::Conn>(std::make_shared<recordingConn>(c, [this](std::string_view s) {
        MutexLock l(mu_);
        sent_ += s;
      }));
    };
    extA_->setPeerAPITransport(t);
    hA_.PermitRead = true;
    hA_.PermitWrite = true;
    // The actor is not owned by this pointer, so the deleter does nothing.
    hA_.Actor = std::shared_ptr<const ipnauth::Actor>(&ipnauth::Self(), [](const ipnauth::Actor*) {});
    hA_.set_backend(bA_).set_logf(logger::FromLines([this](std::string_view l) {
      MutexLock lk(mu_);
      logsA_.emplace_back(l);
    }));
    bA_->ext = extA_;
    // Goes through the in-memory listener that srvA_ serves, so no real socket is needed. The
    // lambda holds its own reference to the listener.
    lc_.dial = [ln = memA_](const Context& ctx, std::string_view network, std::string_view address) {
      return ln->Dial(ctx, network, address);
    };
  }
  void TearDown() override {
    // lnB_ is still null if an assertion in SetUp failed before B was listening.
    if (lnB_) lnB_->Close();
  }
  std::string sent() {
    MutexLock l(mu_);
    return sent_;
  }
  std::vector<std::string> logsA() {
    MutexLock l(mu_);
    return logsA_;
  }
  // The PUT heads A sent to peers.
  std::vector<std::string> putHeads() {
    std::vector<std::string> out;
    const std::string s = sent();
    // Each head is cut just before its blank line, and pos++ steps past the match so the next
    // search can't find it again.
    for (size_t pos = 0; (pos = s.find("PUT /v0/put/", pos)) != std::string::npos; pos++) {
      out.push_back(s.substr(pos, s.find("\r\n\r\n", pos) - pos));
    }
    return out;
  }

  // Members are built in order of declaration, so the registration is done before any host,
  // extension or server below exists.
  bool registered_ = (ensureRegistered(), true);
  // Must stay above the backends, which take their directories from these roots when they are
  // built.
  TempRoot rootA_, rootB_;
  FakeSafeBackend sbA_{rootA_.dir()}, sbB_{rootB_.dir()};
  FakeHost hostA_, hostB_;
  std::shared_ptr<Extension> extA_, extB_;
  corvcfg::NodeView nodeA_, nodeB_;
  std::shared_ptr<FakePeerBackend> pbB_ = std::make_shared<FakePeerBackend>();
  std::shared_ptr<peerapi::Server> psB_;
  std::shared_ptr<peerapi::Listener> lnB_;
  std::string urlB_;
  Mutex mu_;
  std::string sent_ HV_GUARDED_BY(mu_);
  std::vector<std::string> logsA_ HV_GUARDED_BY(mu_);
  std::shared_ptr<twoPeerBackend> bA_ = std::make_shared<twoPeerBackend>();
  localapi::Handler hA_;
  std::shared_ptr<memnet::Listener> memA_ = memnet::Listen("local-corvaned.sock:80");
  // Comes after hA_ and memA_ because it uses both; being destroyed before them, it is gone while
  // the handler and listener still exist.
  httpserve::Server srvA_{memA_, [this](httpapi::ResponseWriter& w, const httpapi::Request& r) { hA_.ServeHTTP(w, r); }};
  local::Client lc_;
};

// Follows one 10 MiB file from the local client to B's disk, then checks the stored bytes, the
// sender and the progress A reported.
TEST_F(TwoPeerTest, PushFileArrivesWithItsSender) {
  const std::string data = randomBytes(10 << 20, 1);
  Error err = lc_.PushFile(Background(), corvcfg::StableNodeID("nB"), static_cast<int64_t>(data.size()), "big file.bin",
                           httpapi::StringBody(data));
  ASSERT_FALSE(err) << err.Message();
  auto wf = extB_->WaitingFiles();
  ASSERT_TRUE(wf.ok());
  ASSERT_EQ(wf->size(), 1u);
  EXPECT_EQ((*wf)[0].Name, "big file.bin");
  EXPECT_EQ((*wf)[0].Size, 10 << 20);
  EXPECT_EQ((*wf)[0].SenderID, "A");
  // Comparing digests rather than contents keeps a failure message to two short strings instead of
  // 10 MiB of binary.
  EXPECT_EQ(sha256Hex(rootB_.read("files/u-x-uid-7/big file.bin")), sha256Hex(data));
  // The transfer was announced, finished and succeeded.
  auto notes = hostA_.notifications();
  ASSERT_FALSE(notes.empty());
  // The last notification holds the final state, because singleFilePut ends by updating the record
  // and notifying at once.
  const auto& last = *notes.back().OutgoingFiles;
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(last[0]->Finished);
  EXPECT_TRUE(last[0]->Succeeded);
  EXPECT_EQ(last[0]->Sent, 10 << 20);
  EXPECT_EQ(last[0]->PeerID.str(), "nB");
  // A target that is not one: 404.
  Error nf = lc_.PushFile(Background(), corvcfg::StableNodeID("nX"), 1, "x", httpapi::StringBody("x"));
  ASSERT_TRUE(nf);
  EXPECT_NE(nf.Message().find("node not found"), std::string::npos) << nf.Message();
}

// Fails after `good` bytes, as a sender whose connection broke.
class brokenBody final : public httpapi::Body {
 public:
  brokenBody(std::string data, size_t good) : data_(std::move(data)), good_(good) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // An error other than end of input, so the client sees a failed upload and not a short file.
    // It is returned again on each later Read.
    if (pos_ >= good_) return Error::New("connection cut");
    const size_t n = std::min(buf.size(), good_ - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error Close() override { return Error(); }

 private:
  std::string data_;
  size_t good_, pos_ = 0;
};

// Breaks an upload halfway, then pushes the same file through A and checks that only the part B
// lacks is sent.
TEST_F(TwoPeerTest, CutPushResumesFromTheBlocksBHolds) {
  const std::string data = randomBytes(10 << 20, 2);
  // The first attempt breaks at 5 MiB, straight at B.
  {
    httpclient::Transport t;
    t.dial_context = [](const Context& ctx, std::string_view, std::string_view address) -> Result<std::shared_ptr<netio::Conn>> {
      HV_ASSIGN_OR_RETURN(auto to, netip::ParseAddrPort(address));
      return netio::DialTCP(ctx, to, [](std::string_view, std::string_view, int fd) -> Error {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(0x7f000002);
        return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 ? Error() : Error::New("bind");
      });
    };
    auto req = httpclient::NewRequest(Background(), "PUT", urlB_ + "/v0/put/r.bin");
    ASSERT_TRUE(req.ok());
    req->body = std::make_unique<brokenBody>(data, 5 << 20);
    // Declares all 10 MiB although the body fails after 5, so B can tell that the upload is
    // incomplete.
    req->content_length = static_cast<int64_t>(data.size());
    (void)t.RoundTrip(std::move(*req));
  }
  const std::string partial = "files/u-x-uid-7/r.bin.nA.partial";
  // RoundTrip can return before B has dealt with the broken connection. The wait lasts until B
  // lists no incoming file, for about 3 seconds at least if it never gets there.
  for (int i = 0; i < 3000 && extB_->manager()->IncomingFiles().size() > 0; i++) ::usleep(1000);  // hang guard
  ASSERT_TRUE(rootB_.exists(partial));
  const size_t held = rootB_.read(partial).size();
  // More than one full block must be held, or the expected offset could be 0 and the test would
  // prove no resume.
  ASSERT_GT(held, size_t{65536});
  Error err = lc_.PushFile(Background(), corvcfg::StableNodeID("nB"), static_cast<int64_t>(data.size()), "r.bin",
                           httpapi::StringBody(data));
  ASSERT_FALSE(err) << err.Message();
  // Integer division drops the unfinished last block: 200000 bytes held would give 3 whole blocks
  // and an offset of 196608.
  const int64_t offset = static_cast<int64_t>(held / 65536 * 65536);
  auto heads = putHeads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("Range: bytes=" + std::to_string(offset) + "-"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("Content-Length: " + std::to_string(data.size() - offset)), std::string::npos) << heads[0];
  // The digest covers the whole file, so a gap or an overlap where the two attempts meet would
  // show.
  EXPECT_EQ(sha256Hex(rootB_.read("files/u-x-uid-7/r.bin")), sha256Hex(data));
  EXPECT_FALSE(rootB_.exists(partial));
}

// Runs the same push against different checksum answers and checks where the upload starts. The
// file is five full blocks and 100 bytes, 327780 in all, so data is left to send in every case.
TEST_F(TwoPeerTest, HashAnswersDecideTheResume) {
  const std::string data = randomBytes(5 * 65536 + 100, 3);
  // Writes one JSON checksum per line for the first n blocks. firstDiffers flips a bit in the
  // first digest, and badAlgoAt names the block given another algorithm; -1 matches no block.
  auto blocks = [&](int n, bool firstDiffers = false, int badAlgoAt = -1) {
    std::string s;
    for (int i = 0; i < n; i++) {
      blockChecksum cs = checksumOf(std::string_view(data).substr(i * 65536, 65536));
      if (firstDiffers && i == 0) cs.Checksum.sum[0] ^= 1;
      if (i == badAlgoAt) cs.Algorithm = "md5";
      s += *wire::Marshal(cs) + "\n";
    }
    return s;
  };
  struct Case {
    std::string name;
    int hashStatus;
    std::string hashBody;
    int64_t wantOffset;
  };
  // In "other algo" two blocks match before the third is turned down, so the offset is 131072. In
  // "first differs" the first block has been read from the source by then, and the body check
  // shows that it was put back.
  const std::vector<Case> cases = {
      {"404", 404, "", 0},
      {"405", 405, "", 0},
      {"three blocks", 200, blocks(3), 3 * 65536},
      {"first differs", 200, blocks(3, true), 0},
      {"other algo", 200, blocks(3, false, 2), 2 * 65536},
      {"not json", 200, "garbage", 0},
  };
  for (const auto& c : cases) {
    scriptedPeer peer;
    ASSERT_FALSE(peer.url().empty());
    {
      MutexLock l(peer.mu);
      peer.hashStatus = c.hashStatus;
      peer.hashBody = c.hashBody;
    }
    hostA_.nb->urls["nB"] = peer.url();
    Error err = lc_.PushFile(Background(), corvcfg::StableNodeID("nB"), static_cast<int64_t>(data.size()), "h.bin",
                             httpapi::StringBody(data));
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    auto puts = peer.Puts();
    ASSERT_EQ(puts.size(), 1u) << c.name;
    // With nothing matched there must be no Range header at all, which the peer records as an
    // empty string.
    EXPECT_EQ(puts[0].range, c.wantOffset ? "bytes=" + std::to_string(c.wantOffset) + "-" : "") << c.name;
    // The length must shrink with the offset: 327780 - 196608 = 131172 for "three blocks".
    EXPECT_EQ(puts[0].contentLength, static_cast<int64_t>(data.size()) - c.wantOffset) << c.name;
    EXPECT_EQ(puts[0].body, data.substr(c.wantOffset)) << c.name;
  }
  bool loggedAlgo = false;
  for (const auto& l : logsA()) {
    // Comes from the md5 case: the bad block stops the resume and is logged, yet the push itself
    // succeeds.
    loggedAlgo = loggedAlgo || l == "reader could not be fully resumed: invalid block size or hashing algorithm";
  }
  EXPECT_TRUE(loggedAlgo);
}

// The peer's 409 passes through the proxy and comes back as the client's error. The transfer must
// still be reported as finished, or it would look as if it were running.
TEST_F(TwoPeerTest, RefusedPutIsFinishedButNotSucceeded) {
  scriptedPeer peer;
  ASSERT_FALSE(peer.url().empty());
  {
    MutexLock l(peer.mu);
    peer.hashStatus = 404;
    peer.putStatus = {409};
  }
  hostA_.nb->urls["nB"] = peer.url();
  Error err = lc_.PushFile(Background(), corvcfg::StableNodeID("nB"), 3, "dup", httpapi::StringBody("abc"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("file already exists"), std::string::npos) << err.Message();
  auto notes = hostA_.notifications();
  ASSERT_FALSE(notes.empty());
  const auto& last = *notes.back().OutgoingFiles;
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(last[0]->Finished);
  EXPECT_FALSE(last[0]->Succeeded);
}

TEST_F(TwoPeerTest, CurlPutsStraightToB) {
  if (!localapi::HaveProgram("command -v curl")) GTEST_SKIP() << "curl is not installed";
  rootA_.write("up.txt", "curl upload");
  // Runs the same upload over HTTP/2 without an upgrade step and over HTTP/1.1. Each uses its own
  // file name, so the second doesn't meet the file the first left behind.
  for (const std::string mode : {"--http2-prior-knowledge", "--http1.1"}) {
    const std::string name = mode == "--http1.1" ? "h1.txt" : "h2.txt";
    // --interface sets the source address B knows as A's. With 2>&1 any error text from curl joins
    // the output and fails the comparison below.
    const std::string out = localapi::CommandOutput("curl -sS --max-time 60 --interface 127.0.0.2 " + mode +
                                                    " -T '" + rootA_.path("up.txt") + "' " + urlB_ + "/v0/put/" +
                                                    name + " 2>&1");
    EXPECT_EQ(out, "{}\n") << mode;
    EXPECT_EQ(rootB_.read("files/u-x-uid-7/" + name), "curl upload") << mode;
  }
}

// Sends a manifest and three files in one POST; the peer refuses the second, and the third must
// not be sent.
TEST_F(TwoPeerTest, CurlMultipartStopsAtTheFirstRefusal) {
  if (!localapi::HaveProgram("command -v curl")) GTEST_SKIP() << "curl is not installed";
  scriptedPeer peer;
  ASSERT_FALSE(peer.url().empty());
  {
    MutexLock l(peer.mu);
    peer.hashStatus = 404;
    // The last 200 is there to accept a third PUT, so if one were wrongly sent it would be
    // recorded and counted.
    peer.putStatus = {200, 409, 200};
  }
  hostA_.nb->urls["nB"] = peer.url();
  // curl can't dial the in-memory listener, so a second server offers the same handler on a Unix
  // socket.
  auto uln = netio::ListenUnix(rootA_.path("api.sock"));
  ASSERT_TRUE(uln.ok());
  httpserve::Server usrv(*uln, [this](httpapi::ResponseWriter& w, const httpapi::Request& r) { hA_.ServeHTTP(w, r); });
  // Each DeclaredSize becomes the Content-Length of its PUT, so it has to equal the size of the
  // file written below. The names must match too, as they link a part to its ID.
  rootA_.write("manifest.json",
               R"([{"ID":"i1","Name":"one.txt","DeclaredSize":3},{"ID":"i2","Name":"two.txt","DeclaredSize":3},)"
               R"({"ID":"i3","Name":"three.txt","DeclaredSize":5}])");
  rootA_.write("one.txt", "111");
  rootA_.write("two.txt", "222");
  rootA_.write("three.txt", "33333");
  // curl sends the -F parts in the order given, so the manifest comes first, and its type must be
  // application/json or the request is refused. The body is thrown away, so the output is just the
  // status code.
  const std::string out = localapi::CommandOutput(
      "curl -sS --max-time 60 -o /dev/null -w '%{http_code}' --unix-socket '" + rootA_.path("api.sock") + "'" +
      " -F 'manifest=@" + rootA_.path("manifest.json") + ";type=application/json'" + " -F 'a=@" +
      rootA_.path("one.txt") + "'" + " -F 'b=@" + rootA_.path("two.txt") + "'" + " -F 'c=@" + rootA_.path("three.txt") +
      "'" + " http://local-corvaned.sock/localapi/v0/file-put/nB");
  // The first file was taken with 200, but the status of the last answer is the one passed on.
  EXPECT_EQ(out, "409");
  auto puts = peer.Puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].body, "111");
  EXPECT_EQ(puts[1].body, "222");
  auto notes = hostA_.notifications();
  ASSERT_FALSE(notes.empty());
  std::map<std::string, ipn::OutgoingFile> recs;
  // Looked up by the manifest's IDs, so the checks don't depend on the order within the
  // notification.
  for (const auto& f : *notes.back().OutgoingFiles) recs[f->ID] = *f;
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_TRUE(recs["i1"].Finished && recs["i1"].Succeeded);
  EXPECT_TRUE(recs["i2"].Finished);
  EXPECT_FALSE(recs["i2"].Succeeded);
  EXPECT_FALSE(recs["i3"].Finished);  // never sent: stays announced as not finished
}

}  // namespace
}  // namespace halvern::corvdrop
