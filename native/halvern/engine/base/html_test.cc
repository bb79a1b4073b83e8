#include "base/html.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

// The five characters HTML gives meaning to become references; other bytes,
// UTF-8 included, pass as they are.
TEST(HTMLEscapeTest, EscapesMarkupCharactersOnly) {
  EXPECT_EQ(HTMLEscape(""), "");
  EXPECT_EQ(HTMLEscape("<a href=\"x\">Tom & 'Jerry'</a>"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  EXPECT_EQ(HTMLEscape("&amp; \xe4\xb8\xad"), "&amp;amp; \xe4\xb8\xad");
}

}  // namespace
}  // namespace halvern
