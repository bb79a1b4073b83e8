/*
 * Tests asset serving from end to end and its parts alone. The fixture runs a real HTTP server
 * over an in-memory file system and sends requests with curl, so negotiation, ranges, conditional
 * requests and error replies are seen as a client sees them. The remaining tests call the
 * decoders, the Zstandard writer, Negotiate and ParseRange directly. Expected bodies are made by
 * compressing the same text again with the helpers below, which therefore have to give the same
 * bytes for the same input.
 */
#include "qvweb/compserve/compserve.h"

#include <gtest/gtest.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // for ZSTD_getFrameHeader
#include <zstd.h>
#undef ZSTD_STATIC_LINKING_ONLY

#include <map>

#include "net/httpapi/httpdate.h"
#include "net/httpserve/httpserve.h"
#include "net/httpserve/httpserve_test_util.h"
#include "net/netio/socket.h"
#include "qvweb/compserve/codecs.h"
#include "qvweb/compserve/content.h"
#include "util/zstdframe/zstdframe.h"

namespace halvern::compserve {
namespace {

using httpserve::Curl;
using httpserve::CurlReply;
using httpserve::HaveCurl;

std::string Gzip(std::string_view in) {
  z_stream z{};
  // 16 added to the window bits asks zlib for a gzip header and trailer.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // A single call has to finish the stream, which works only because the buffer was sized from
  // deflateBound beforehand.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Zstd(std::string_view in) {
  std::string out;
  zstdframe::AppendEncode(out, in);
  return out;
}

// A script long enough for ranges; its compressed forms differ from it.
std::string Script() {
  // The result is 3490 bytes: 10 lines of 16, 90 of 17 and 100 of 18. Ranges such as 100-199 lie
  // inside it and 99999- lies beyond it.
  std::string s;
  for (int i = 0; i < 200; ++i) s += "console.log(" + std::to_string(i) + ");\n";
  return s;
}

// A whole second, because HTTP dates carry no fractions and the value must survive formatting.
const Time kMod = Time::Unix(1700000000, 0);

// Counts what reaches the file system.
class CountingFS final : public rofs::FS {
 public:
  explicit CountingFS(std::shared_ptr<rofs::MapFS> fs) : fs_(std::move(fs)) {}
  Result<rofs::FilePtr> Open(std::string_view name) override {
    // Counts attempts, so an open that fails is included.
    ++opens;
    return fs_->Open(name);
  }
  int opens = 0;

 private:
  std::shared_ptr<rofs::MapFS> fs_;
};

class CompServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
    // Port 0 lets the system choose a free port, so parallel runs do not collide.
    Result<std::shared_ptr<netio::Listener>> ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(ln.ok()) << ln.error().Message();
    server_ = std::make_unique<httpserve::Server>(*ln, [this](httpapi::ResponseWriter& w, const httpapi::Request& r) {
      // Lets a test simulate a handler that has already set Vary before the file is served.
      if (r.raw_query == "vary") w.Header().Set("Vary", "Origin, accept-encoding");
      // Drops only the leading slash, so "//app.js" reaches ServeFile as "/app.js", which is not a
      // valid path.
      Error err = ServeFile(w, r, fs_, std::string_view(r.path).substr(1));
      if (!err) return;
      // Possible only because a failing ServeFile has not started the response; the message is
      // passed on for the tests to read.
      w.Header().Set("X-Error", err.Message());
      w.WriteHeader(Is(err, rofs::ErrNotExist()) ? 404 : 500);
    });
  }

  CurlReply Get(const std::string& path, const std::vector<std::string>& args = {}) {
    return Curl(server_->Addr(), path, args);
  }

  // Declared before map_, whose initializer compresses it; members are initialized in the order of
  // declaration.
  const std::string script_ = Script();
  // Each entry sets up one situation. app.js exists only in compressed forms, and only.js only as
  // gzip. plain.js and its gzip form hold different text, so the body shows which one was served.
  // notes has no modification time, and bad.js.zst cannot be decoded.
  std::shared_ptr<rofs::MapFS> map_ = std::make_shared<rofs::MapFS>(std::map<std::string, rofs::MapFS::File>{
      {"app.js.zst", {Zstd(script_), kMod}},
      {"app.js.gz", {Gzip(script_), kMod}},
      {"only.js.gz", {Gzip(script_), kMod}},
      {"plain.js", {"plain();", kMod}},
      {"plain.js.gz", {Gzip("gzipped();"), kMod}},
      {"notes", {"just text\n", Time()}},
      {"bad.js.zst", {"not zstd at all", kMod}},
  });
  CountingFS fs_{map_};
  // Declared last and so destroyed first, while the file system its handler uses still exists.
  std::unique_ptr<httpserve::Server> server_;
};

TEST_F(CompServeTest, NegotiatesTheStoredEncoding) {
  struct Case {
    const char* accept;  // nullptr: no header
    const char* encoding;
  };
  // "*;q=0.1" gives both encodings the same weight, and the tie goes to zstd. The cases without an
  // expected encoding still succeed: app.js has no plain file, so a stored form is decoded for
  // them.
  const Case cases[] = {
      {"gzip, zstd", "zstd"},       {"zstd;q=0.5, gzip", "gzip"}, {"*;q=0.1", "zstd"},
      {"gzip;q=0, zstd;q=0", nullptr}, {nullptr, nullptr},          {"br", nullptr},
      {"GZIP;Q=0.9, zstd;q=0.8", "gzip"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    // curl sends no Accept-Encoding unless told to, so an empty argument list tests the missing
    // header.
    if (c.accept != nullptr) args = {"-H", std::string("Accept-Encoding: ") + c.accept};
    CurlReply r = Get("/app.js", args);
    SCOPED_TRACE(c.accept == nullptr ? "(none)" : c.accept);
    EXPECT_EQ(r.code, 200) << r.Header("x-error");
    EXPECT_EQ(r.Header("vary"), "Accept-Encoding");
    EXPECT_EQ(r.Header("content-type"), "text/javascript; charset=utf-8");
    if (c.encoding == nullptr) {
      EXPECT_EQ(r.Header("content-encoding"), "<none>");
      // Compared inside EXPECT_TRUE so that a failure prints the size and not the whole script.
      EXPECT_TRUE(r.body == script_) << r.body.size() << " bytes";
    } else {
      EXPECT_EQ(r.Header("content-encoding"), c.encoding);
      EXPECT_TRUE(r.body == (std::string(c.encoding) == "zstd" ? Zstd(script_) : Gzip(script_)));
    }
  }
  // The plain file beats decoding; gzip-only assets decode too.
  EXPECT_EQ(Get("/plain.js").body, "plain();");
  // An accepted stored encoding wins over the plain file, which exists here as well.
  EXPECT_EQ(Get("/plain.js", {"-H", "Accept-Encoding: gzip"}).Header("content-encoding"), "gzip");
  // No zstd form is stored, so the decoding loop skips it and goes on to gzip.
  EXPECT_TRUE(Get("/only.js").body == script_);
  // Unknown extensions are sniffed; an unreadable stored file is an error.
  EXPECT_EQ(Get("/notes").Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Get("/notes").Header("last-modified"), "<none>");
  // The Zstandard reader opens without looking at the data, so the failure comes while serving. It
  // still arrives early enough for the handler to answer 500.
  EXPECT_EQ(Get("/bad.js").code, 500);
}

TEST_F(CompServeTest, RangesAndConditionsOnDecodedFiles) {
  // Both ends of an HTTP range are inclusive, so 100-199 asks for 100 bytes. The client accepts no
  // encoding, so positions count decoded bytes.
  CurlReply part = Get("/app.js", {"-r", "100-199"});
  EXPECT_EQ(part.code, 206) << part.Header("x-error");
  EXPECT_EQ(part.body, script_.substr(100, 100));
  EXPECT_EQ(part.Header("content-range"), "bytes 100-199/" + std::to_string(script_.size()));
  // A range without a start asks for the last bytes, here the final 10.
  EXPECT_EQ(Get("/only.js", {"-r", "-10"}).body, script_.substr(script_.size() - 10));

  CurlReply beyond = Get("/app.js", {"-r", "99999-"});
  EXPECT_EQ(beyond.code, 416);
  // A refused range still reports the full decoded length, 3490.
  EXPECT_EQ(beyond.Header("content-range"), "bytes */" + std::to_string(script_.size()));

  const std::string mod = httpapi::FormatHTTPDate(kMod);
  EXPECT_EQ(Get("/app.js").Header("last-modified"), mod);
  // With -z curl sends If-Modified-Since; a date equal to the file's own counts as unchanged.
  CurlReply cached = Get("/app.js", {"-z", mod});
  EXPECT_EQ(cached.code, 304);
  EXPECT_TRUE(cached.body.empty());
  EXPECT_EQ(Get("/app.js", {"-z", httpapi::FormatHTTPDate(kMod.Add(-kSecond))}).code, 200);
  // The file is one second newer than the date the client insists on, so the precondition fails.
  EXPECT_EQ(Get("/app.js", {"-H", "If-Unmodified-Since: " + httpapi::FormatHTTPDate(kMod.Add(-kSecond))}).code, 412);
}

TEST_F(CompServeTest, HeadersAndNames) {
  CurlReply r = Get("/app.js?vary", {"-H", "Accept-Encoding: zstd"});
  // The preset line already names accept-encoding in lower case, so it must stay the only one.
  EXPECT_EQ(r.headers["vary"], std::vector<std::string>{"Origin, accept-encoding"});

  for (const char* bad : {"/../app.js", "/a/../app.js", "/./app.js", "/app.js/", "//app.js"}) {
    const int before = fs_.opens;
    CurlReply missing = Get(bad);
    EXPECT_EQ(missing.code, 404) << bad;
    // These names have to be refused by the path check, before any Open.
    EXPECT_EQ(fs_.opens, before) << bad << " reached the file system";
  }
  CurlReply missing = Get("/nothing.js", {"-H", "Accept-Encoding: gzip"});
  EXPECT_EQ(missing.code, 404);
  // The message names the file that was asked for, not the ".gz" or ".zst" form that was tried
  // last.
  EXPECT_EQ(missing.Header("x-error"), "open nothing.js: file does not exist");
}

// Both decoders read whole and concatenated streams, and a stream cut short
// is an error rather than a short file.
TEST(DecodingReaderTest, WholeConcatenatedAndTruncated) {
  const std::string text = Script();
  struct Case {
    const char* name;
    std::string stored;
    Result<rofs::FilePtr> (*open)(rofs::FilePtr);
    // Joined streams must read as one file, here "ab". The gzip cut of 10 bytes removes the 8-byte
    // trailer and the last 2 bytes of compressed data.
    std::string want;  // empty: decoding fails
  } cases[] = {
      {"zstd", Zstd(text), NewZstdReader, text},
      {"zstd twice", Zstd("a") + Zstd("b"), NewZstdReader, "ab"},
      {"zstd cut", Zstd(text).substr(0, Zstd(text).size() - 3), NewZstdReader, ""},
      {"gzip", Gzip(text), NewGzipReader, text},
      {"gzip twice", Gzip("a") + Gzip("b"), NewGzipReader, "ab"},
      {"gzip cut", Gzip(text).substr(0, Gzip(text).size() - 10), NewGzipReader, ""},
  };
  for (const Case& c : cases) {
    rofs::MapFS fs({{"f", {c.stored, Time()}}});
    Result<rofs::FilePtr> f = fs.Open("f");
    ASSERT_TRUE(f.ok()) << c.name;
    Result<rofs::FilePtr> r = c.open(*f);
    // Even the cut files open, since their beginning is intact; the error has to come from reading
    // to the end.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    Result<std::string> got = rofs::ReadAll(**r);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
    EXPECT_FALSE((*r)->Close()) << c.name;
    // An empty buffer normally reads 0 bytes with success, so this shows that the closed state is
    // tested first.
    EXPECT_TRUE(Is((*r)->Read(std::span<uint8_t>()).error(), rofs::ErrClosed())) << c.name;
  }
}

// What a flush sent decodes on its own; the first Close ends the frame,
// whose window stays within 64 KiB; later closes add nothing.
TEST(ZstdWriterTest, FlushCloseAndWindow) {
  ASSERT_FALSE(DefaultEncodings()[1].compress) << "gzip is only decoded";
  std::string sent;
  // The sink appends to sent, so the test can see at every point what has left the encoder.
  Result<std::unique_ptr<EncodingWriter>> w = DefaultEncodings()[0].compress([&](std::span<const uint8_t> b) {
    sent.append(reinterpret_cast<const char*>(b.data()), b.size());
    return Error();
  });
  ASSERT_TRUE(w.ok()) << w.error().Message();
  auto bytes = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };

  ASSERT_TRUE((*w)->Write(bytes("hello ")).ok());
  // Without the flush the encoder could keep these few bytes back, and there would be nothing to
  // decode yet.
  ASSERT_FALSE((*w)->Flush());
  rofs::MapFS fs({{"f", {sent, Time()}}});
  Result<rofs::FilePtr> prefix = NewZstdReader(*fs.Open("f"));
  ASSERT_TRUE(prefix.ok());
  uint8_t buf[64];
  // Only one Read is made, because the frame is still open and reading on would report an
  // unexpected end.
  Result<size_t> n = (*prefix)->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello ");

  // Past the window: 1 MiB whose repeats lie 256 KiB apart.
  std::string big;
  for (int i = 0; big.size() < (1 << 20); ++i) big += std::to_string(i * 7919 % (256 << 10)) + ",";
  ASSERT_TRUE((*w)->Write(bytes(big)).ok());
  ASSERT_FALSE((*w)->Close());
  // Kept to show that the second Close adds no bytes, such as another empty frame.
  const size_t total = sent.size();
  EXPECT_FALSE((*w)->Close());
  EXPECT_EQ(sent.size(), total);
  EXPECT_FALSE((*w)->Write(bytes("late")).ok());

  std::string decoded;
  // Decodes everything sent, which proves that the flush in the middle did not split or damage the
  // frame.
  ASSERT_FALSE(zstdframe::AppendDecode(decoded, sent));
  EXPECT_EQ(decoded, "hello " + big);
  ZSTD_frameHeader h;
  // Returns 0 once the header has been read in full; its window size is what a decoder must be
  // ready to hold.
  ASSERT_EQ(ZSTD_getFrameHeader(&h, sent.data(), sent.size()), 0u);
  EXPECT_LE(h.windowSize, 64u << 10);

  // A sink that fails fails the call that reached it.
  Result<std::unique_ptr<EncodingWriter>> failing =
      NewZstdWriter([](std::span<const uint8_t>) { return Error::New("sink full"); });
  ASSERT_TRUE(failing.ok());
  ASSERT_TRUE((*failing)->Write(bytes("x")).ok());  // held by the encoder
  // Closing drains the encoder, which is when the sink is first called, so its error surfaces here
  // and not in Write.
  EXPECT_EQ((*failing)->Close().Message(), "sink full");
}

TEST(NegotiateTest, WeightsAndWildcards) {
  const std::vector<Encoding>& encs = DefaultEncodings();
  struct Case {
    const char* header;
    int want;  // -1: none
  };
  // In " , ;q=1, gzip ;q=0.2" the parts without a coding are ignored. In "zstd;q=0.1, zstd;q=0,
  // gzip;q=0.05" the later 0 rules zstd out. The unreadable weight in "zstd;q=x" counts as 0.
  const Case cases[] = {
      {"", -1},           {"zstd", 0},           {"gzip", 1},         {"gzip;q=1, zstd;q=1", 0},
      {"*", 0},           {"*;q=0, gzip", 1},    {"zstd;q=x, gzip", 1}, {" , ;q=1, gzip ;q=0.2", 1},
      {"zstd;q=0.1, zstd;q=0, gzip;q=0.05", 1}, {"zstd; level=2; q=0.3, gzip;q=0.2", 0},
      {"identity", -1},
  };
  for (const Case& c : cases) {
    std::optional<size_t> got = Negotiate(c.header, encs);
    EXPECT_EQ(got ? static_cast<int>(*got) : -1, c.want) << c.header;
  }
}

TEST(ParseRangeTest, Forms) {
  struct Case {
    const char* header;
    // A range is given as start and length, so "0-9" becomes {0, 10}.
    std::vector<ByteRange> want;
    const char* err;
  };
  // The content is 100 bytes long. Ends past it are cut back: "50-500" gives 50 bytes from 50, and
  // "-500" the whole content. A well-formed range that selects nothing gets its own message, apart
  // from the one for malformed input.
  const Case cases[] = {
      {"bytes=0-9", {{0, 10}}, nullptr},
      {"bytes=90-", {{90, 10}}, nullptr},
      {"bytes=-5", {{95, 5}}, nullptr},
      {"bytes=-500", {{0, 100}}, nullptr},
      {"bytes=50-500", {{50, 50}}, nullptr},
      {"bytes=0-0, 99-", {{0, 1}, {99, 1}}, nullptr},
      {"bytes=100-", {}, "invalid range: failed to overlap"},
      {"bytes=-0", {}, "invalid range: failed to overlap"},
      {"bytes=5-1", {}, "invalid range"},
      {"bytes=x-1", {}, "invalid range"},
      {"items=0-1", {}, "invalid range"},
      {"bytes=", {}, "invalid range"},
      {"bytes=1", {}, "invalid range"},
  };
  // Nothing of empty content can be asked for, not even its last bytes.
  EXPECT_EQ(ParseRange("bytes=-9", 0).error().Message(), "invalid range: failed to overlap");
  for (const Case& c : cases) {
    Result<std::vector<ByteRange>> got = ParseRange(c.header, 100);
    if (c.err != nullptr) {
      ASSERT_FALSE(got.ok()) << c.header;
      EXPECT_EQ(got.error().Message(), c.err) << c.header;
    } else {
      ASSERT_TRUE(got.ok()) << c.header << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.header;
    }
  }
}

}  // namespace
}  // namespace halvern::compserve
