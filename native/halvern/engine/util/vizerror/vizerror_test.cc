/*
 * Checks that a user-visible error shows its public text, keeps its cause reachable, and is found
 * again inside an outer formatted error.
 */
#include "util/vizerror/vizerror.h"

#include <gtest/gtest.h>

namespace halvern::vizerror {
namespace {

TEST(VizErrorTest, ErrorfShowsTextAndKeepsCause) {
  const halvern::Error sentinel = halvern::Error::New("disk full");
  halvern::Error e = vizerror::Errorf("cannot save %q: %w", "prefs", sentinel);
  EXPECT_EQ(e.Message(), "cannot save \"prefs\": disk full");
  ASSERT_EQ(e.Unwrap().size(), 1u);
  // Errorf stores the whole formatted error as the cause, so the same text repeats here and the
  // sentinel lies one level deeper.
  EXPECT_EQ(e.Unwrap()[0].Message(), e.Message());
  EXPECT_TRUE(Is(e, sentinel));

  // Found inside a plain formatted error.
  halvern::Error outer = halvern::Errorf("login: %w", e);
  const Error* v = As(outer);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Message(), "cannot save \"prefs\": disk full");
  EXPECT_EQ(As(sentinel), nullptr);
  EXPECT_EQ(As(halvern::Error()), nullptr);
}

TEST(VizErrorTest, WrapWithMessageHidesTheCause) {
  const halvern::Error cause = halvern::Error::New("tls: bad certificate from 10.0.0.1");
  halvern::Error e = WrapWithMessage(cause, "could not reach the server");
  // The cause's details must stay out of the public text, while Unwrap still returns that very
  // error.
  EXPECT_EQ(e.Message(), "could not reach the server");
  ASSERT_EQ(e.Unwrap().size(), 1u);
  EXPECT_EQ(e.Unwrap()[0], cause);
  EXPECT_EQ(vizerror::New("plain").Message(), "plain");
}

}  // namespace
}  // namespace halvern::vizerror
