#include "app/ui/terminal/utf8_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::terminal {
namespace {

TEST(Utf8StreamTest, ACharacterSplitOverChunksComesOutOnceWhole) {
  const std::string euro = "\xe2\x82\xac";
  for (size_t cut = 0; cut <= euro.size(); ++cut) {
    QString out;
    int chunks = 0;
    Utf8Stream s([&](const QString& t) {
      out += t;
      chunks++;
    });
    s.add("a" + euro.substr(0, cut));
    s.add(euro.substr(cut) + "b");
    EXPECT_EQ(out, QString::fromUtf8("a€b")) << cut;
  }
}

TEST(Utf8StreamTest, MalformedBytesBecomeReplacementCharacters) {
  QString out;
  Utf8Stream s([&](const QString& t) { out += t; });
  s.add("x\xff" "y\xc3");
  s.add("(");
  EXPECT_EQ(out, QString::fromUtf8("x\uFFFDy\uFFFD("));
}

TEST(Utf8StreamTest, EverySplitGivesTheTextOfTheWhole) {
  const std::string stream = "a\xe2\x82\xac\xf0\x9f\x98\x80\xc3(\xe2\x82z\xed\xa0\x80\xff\xf4\x90\x80\x80\xc3\xa9";
  const QString whole = Utf8Stream::Decode(stream);
  for (size_t a = 0; a <= stream.size(); ++a) {
    for (size_t b = a; b <= stream.size(); ++b) {
      QString out;
      Utf8Stream s([&](const QString& t) { out += t; });
      s.add(stream.substr(0, a));
      s.add(stream.substr(a, b - a));
      s.add(stream.substr(b));
      s.close();
      ASSERT_EQ(out, whole) << a << " " << b;
    }
  }
}

TEST(Utf8StreamTest, ClosingFlushesAPendingPartialCharacterAndStopsTheSink) {
  QString out;
  Utf8Stream s([&](const QString& t) { out += t; });
  s.add("ok\xe2\x82");
  EXPECT_EQ(out, "ok");
  s.close();
  EXPECT_EQ(out, QString::fromUtf8("ok\uFFFD"));
  s.add("more");
  EXPECT_EQ(out, QString::fromUtf8("ok\uFFFD"));

  QString clean;
  Utf8Stream t([&](const QString& x) { clean += x; });
  t.add("done");
  t.close();
  EXPECT_EQ(clean, "done");
}

}  // namespace
}  // namespace velmora::terminal
