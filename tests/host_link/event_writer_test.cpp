// Event lines: checked by parsing them back with Boost.JSON.
#include "host_link/event_writer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <string>

#include "base/utf8.h"

namespace trelmo {
namespace {

namespace json = boost::json;

// Parses one written line: it must be exactly one line, ending in its line feed.
json::object parseLine(const std::string& line) {
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "an event must not span lines";
  json::parse_options strict;
  strict.allow_invalid_utf8 = false;
  return json::parse(line, {}, strict).as_object();
}

TEST(EventWriter, CompactWithTypeFirstAndKeysInInsertionOrder) {
  Event e("device");
  e.text("addr", "a4-c1-38-0f-22-10").text("name", "Pixel 7").boolean("paired", true);
  e.integer("cod", 5898764);
  EXPECT_EQ(eventLine(e),
            "{\"t\":\"device\",\"addr\":\"a4-c1-38-0f-22-10\",\"name\":\"Pixel 7\","
            "\"paired\":true,\"cod\":5898764}\n");
}

TEST(EventWriter, IntegersAndBooleansAreTyped) {
  const std::int64_t extremes[] = {0, -1, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t v : extremes) {
    SCOPED_TRACE(v);
    const auto obj = parseLine(eventLine(Event("x").integer("n", v).boolean("b", false)));
    EXPECT_EQ(obj.at("n").to_number<std::int64_t>(), v);
    EXPECT_TRUE(obj.at("n").is_int64() || obj.at("n").is_uint64());
    EXPECT_EQ(obj.at("b"), json::value(false));
  }
}

TEST(EventWriter, QuoteBackslashAndLineFeedAreEscaped) {
  const std::string text = "незнакомая команда: a\"b\\c\nd";
  const std::string line = eventLine(Event("note").text("text", text));
  EXPECT_NE(line.find("a\\\"b\\\\c\\nd"), std::string::npos) << line;
  EXPECT_EQ(parseLine(line).at("text").as_string(), text);
}

TEST(EventWriter, RussianTextIsWrittenAsRawUtf8) {
  const std::string text = "телефон закрыл соединение — ёЁ, 🤖";
  const std::string line = eventLine(Event("closed").text("reason", text));
  EXPECT_NE(line.find(text), std::string::npos) << line;
  EXPECT_EQ(line.find("\\u"), std::string::npos) << line;
  EXPECT_EQ(parseLine(line).at("reason").as_string(), text);
}

TEST(EventWriter, EveryControlCharacterRoundTrips) {
  std::string text;
  for (int c = 0; c < 0x20; ++c) {
    text.push_back(static_cast<char>(c));
    text.push_back('x');
  }
  text.push_back('\x7f');
  const std::string line = eventLine(Event("note").text("text", text));
  for (char c : line.substr(0, line.size() - 1))
    EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "raw control byte in " << line;
  EXPECT_EQ(parseLine(line).at("text").as_string(), text);
}

TEST(EventWriter, IllFormedUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::string expected;
  };
  const std::string R(utf8::kReplacement);
  const Case cases[] = {
      {"a\xff"
       "b",
       "a" + R + "b"},
      {"\xC0\xAF", R + R},                  // overlong: never a lead byte
      {"\xE0\x80\x80", R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},          // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xE2\x82", R},                      // cut short at the end
      {"\xF0\x9F\x98"
       "A",
       R + "A"},            // cut short before a letter
      {"\x80\x80", R + R},  // stray continuation bytes
      {"ok \xD0\xBF\xD1", "ok п" + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string line = eventLine(Event("note").text("text", c.in));
    EXPECT_EQ(parseLine(line).at("text").as_string(), c.expected);
    std::string repaired;
    utf8::appendRepaired(repaired, c.in);
    EXPECT_EQ(repaired, c.expected);
    EXPECT_FALSE(utf8::isValid(c.in));
  }
}

TEST(Utf8, LongAsciiRunsAreCheckedAtEveryOffset) {
  // ASCII is skipped word by word: a sequence at any offset, inside or after a word, is
  // still judged.
  for (std::size_t at = 0; at < 40; ++at) {
    SCOPED_TRACE(at);
    std::string bad(40, 'a');
    bad[at] = '\xC0';  // never leads a well-formed sequence
    EXPECT_FALSE(utf8::isValid(bad));
    std::string good(40, 'a');
    good.replace(at, 1, "я");
    EXPECT_TRUE(utf8::isValid(good));
    good.pop_back();  // a sequence cut short at the end
    EXPECT_EQ(utf8::isValid(good), at + 1 < 40);
  }
}

TEST(EventWriter, Base64PayloadIsCopiedUnchanged) {
  std::string b64;
  for (int i = 0; i < 100000; ++i) b64 += "QUJD+/9=";
  const std::string expected = "{\"t\":\"data\",\"b64\":\"" + b64 + "\"}\n";
  EXPECT_EQ(eventLine(Event("data").text("b64", b64)), expected);
  // Marked as needing no escapes, it is written the same way, unscanned.
  EXPECT_EQ(eventLine(Event("data").plainText("b64", b64)), expected);
}

TEST(EventWriter, OnlyTheMarkedFieldSkipsEscaping) {
  const Event e =
      Event("x").text("a", "q\"").plainText("b", "QUJD").integer("n", 1).text("c", "\n");
  EXPECT_EQ(eventLine(e), "{\"t\":\"x\",\"a\":\"q\\\"\",\"b\":\"QUJD\",\"n\":1,\"c\":\"\\n\"}\n");
}

}  // namespace
}  // namespace trelmo
