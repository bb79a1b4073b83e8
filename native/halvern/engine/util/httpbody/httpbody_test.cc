/*
 * Drives limitedBody through LimitSizeTo and LimitSize over an in-memory body. ReadAll collects
 * bytes until the first error, so a test sees both how much got through and whether the body's own
 * end or the limit stopped it.
 */
#include "util/httpbody/httpbody.h"

#include <gtest/gtest.h>

#include <string>

namespace halvern::httpbody {
namespace {

const Error& ErrEnd() {
  static const Error& e = *new Error(Error::New("EOF"));
  return e;
}

// A body over a fixed text that reads at most `chunk` bytes a call.
class TextBody final : public httpapi::Body {
 public:
  explicit TextBody(std::string s, size_t chunk = 1 << 20) : s_(std::move(s)), chunk_(chunk) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // The end is reported as an error, on a call of its own, and not together with the last bytes.
    if (pos_ == s_.size()) return ErrEnd();
    const size_t n = std::min({buf.size(), s_.size() - pos_, chunk_});
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Error Close() override {
    closed_ = true;
    return Error();
  }
  bool closed_ = false;

 private:
  std::string s_;
  size_t pos_ = 0;
  size_t chunk_;
};

// Reads until an error; returns the bytes and the error.
std::pair<std::string, Error> ReadAll(httpapi::Body& b) {
  std::string out;
  // Smaller than the limits in use, so a limit of 10 is reached over several reads: 4, 4, then 2
  // bytes.
  uint8_t buf[4];
  for (;;) {
    Result<size_t> r = b.Read(buf);
    if (!r.ok()) return {out, r.error()};
    out.append(reinterpret_cast<char*>(buf), *r);
  }
}

TEST(LimitTest, AtLimitAndOneOver) {
  std::shared_ptr<httpapi::Body> exact = std::make_shared<TextBody>("0123456789");
  LimitSizeTo(exact, 10);
  auto [got, err] = ReadAll(*exact);
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(err, ErrEnd());  // the body's own end, not the limit

  // Eleven bytes, at most 3 a read: the limit passes 3, 3, 3 and 1, and the probe then finds the
  // "A".
  auto raw = std::make_shared<TextBody>("0123456789A", 3);
  std::shared_ptr<httpapi::Body> over = raw;
  LimitSizeTo(over, 10);
  auto [got2, err2] = ReadAll(*over);
  EXPECT_EQ(got2, "0123456789");
  EXPECT_TRUE(Is(err2, ErrTooLarge()));
  EXPECT_EQ(err2.Message(), "response body too large: limit 10 bytes");
  uint8_t b[1];
  EXPECT_TRUE(Is(over->Read(b).error(), ErrTooLarge()));  // and on every later read
  // An empty buffer gets 0 bytes and no error, even past the limit.
  EXPECT_EQ(*over->Read(std::span<uint8_t>()), 0u);
  EXPECT_FALSE(over->Close());
  EXPECT_TRUE(raw->closed_);
}

TEST(LimitTest, LimitsComeFromTheRequestContext) {
  auto raw = std::make_shared<TextBody>(std::string(20, 'x'));
  std::shared_ptr<httpapi::Body> body = raw;
  LimitSize(body, WithMaxSize(Background(), 5));
  LimitSize(body, WithMaxSize(Background(), 8));  // replaces, never nests
  auto* l = dynamic_cast<limitedBody*>(body.get());
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->body(), raw);
  // Were the limits nested, the inner one would stop this at 5.
  EXPECT_EQ(ReadAll(*body).first.size(), 8u);

  std::shared_ptr<httpapi::Body> unlimited = std::make_shared<limitedBody>(raw, 3);
  // A limit below 1 takes the wrapper off and hands back the very body it held.
  LimitSize(unlimited, WithMaxSize(Background(), 0));
  EXPECT_EQ(unlimited, raw);

  std::shared_ptr<httpapi::Body> no_request = std::make_shared<TextBody>("");
  LimitSize(no_request, std::nullopt);
  EXPECT_NE(dynamic_cast<limitedBody*>(no_request.get()), nullptr);
  EXPECT_EQ(MaxSize(Background()), 1048576);
}

}  // namespace
}  // namespace halvern::httpbody
