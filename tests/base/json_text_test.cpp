// Integers and plain texts as we write them into JSON.
#include "base/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace trelmo {
namespace {

// The minimum has its own row because its magnitude does not fit in an int64, so negating it first
// would overflow.
TEST(JsonText, DecimalsOfTheWholeInt64Range) {
  const struct {
    std::int64_t value;
    const char* text;
  } rows[] = {
      {0, "0"},
      {7, "7"},
      {-7, "-7"},
      {10, "10"},
      {-100, "-100"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& row : rows) {
    // Starting from "x" shows that the digits are appended and earlier text is kept.
    std::string out = "x";
    appendDecimal(out, row.value);
    EXPECT_EQ(out, std::string("x") + row.text);
  }
}

TEST(JsonText, PlainTextsAreThoseWrittenAsTheyStand) {
  EXPECT_TRUE(isPlainJsonText(""));
  EXPECT_TRUE(isPlainJsonText("aGVsbG8=+/ a4-c1-38-0f-22-10 ~"));
  // A quote, a backslash, two control characters and a non-ASCII letter: one of them is enough.
  for (const char* text : {"a\"b", "a\\b", "a\nb", "\x01", "é"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(isPlainJsonText(text));
  }
}

}  // namespace
}  // namespace trelmo
