// How the console shows devices, payloads and colours.
#include "format.h"

#include <gtest/gtest.h>

namespace trelmo::console {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The Bluetooth class number keeps the major class in bits 8 to 12 and the minor class in bits 2
// to 7. For 0x5A020C the major is 2, a phone, and the minor is 0x0C >> 2 = 3, a smartphone. The
// higher service bits do not change the kind. Zero is shown as unknown.
TEST(ConsoleFormat, KindOfDeviceFromItsClass) {
  const struct {
    std::uint32_t cod;
    const char* kind;
  } rows[] = {{0, "unknown"},
              {0x5A020C, "smartphone"},  // the simulated phones
              {0x240404, "headset"},
              {0x240418, "headphones"},
              {0x200414, "loudspeaker"},
              {0x200420, "car audio"},
              {0x08010C, "laptop"},
              {0x000104, "desktop"},
              {0x000204, "cellular phone"},
              {0x000540, "keyboard"},
              {0x000580, "mouse"},
              {0x000508, "gamepad"},
              {0x000680, "printer"},
              {0x000704, "wristwatch"},
              {0x000804, "robot toy"},
              {0x000900, "health device"},
              {0x001F00, "uncategorized"},
              {0x0002FC, "phone"}};  // a minor class past the table: the major name
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cod);
    EXPECT_EQ(deviceKind(row.cod), row.kind);
  }
}

// Text is shown only when the bytes are well-formed UTF-8 and hold no control characters other
// than the escaped \r, \n and \t. One bad byte turns the whole payload into hex, so a device
// cannot send escape sequences to the terminal.
TEST(ConsoleFormat, PayloadAsTextWhenPrintableElseHex) {
  const struct {
    Bytes bytes;
    const char* shown;
  } rows[] = {
      {{'O', 'K', '\r', '\n'}, R"("OK\r\n")"},
      {{'a', '"', '\\', '\t'}, R"("a\"\\\t")"},
      {{0xD0, 0xB4, 0xD0, 0xB0}, R"("да")"},
      {{0x00, 0x01, 0x02, 0x03}, "00 01 02 03 (4 bytes)"},
      {{'h', 'i', 0x1B, '[', '2', 'J'}, "68 69 1b 5b 32 4a (6 bytes)"},  // terminal escapes
      {{0xC2, 0x85}, "c2 85 (2 bytes)"},                                 // a C1 control
      {{0xD0}, "d0 (1 byte)"},                                           // cut UTF-8
      {{0xED, 0xA0, 0x80}, "ed a0 80 (3 bytes)"},                        // a surrogate
      {{0x7F}, "7f (1 byte)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shown);
    EXPECT_EQ(renderBytes(row.bytes), row.shown);
  }
}

TEST(ConsoleFormat, LongPayloadsAreCutWithTheirSize) {
  const std::string text = renderBytes(Bytes(2000, 'a'));
  // The tail is 18 characters long: the closing quote, " ... " and "(2000 bytes)". The size given
  // is that of the full payload, not of the part shown.
  EXPECT_EQ(text.substr(text.size() - 18), "\" ... (2000 bytes)");
  // Limits the length loosely, so the exact cutting point may change without breaking the test.
  EXPECT_LT(text.size(), 600u);
  const std::string hex = renderBytes(Bytes(300, 0x01));
  EXPECT_EQ(hex.substr(hex.size() - 18), "01 ... (300 bytes)");
}

// The arguments are whether the output is a terminal, then the values of NO_COLOR and TERM. A
// missing TERM still allows colour, while "dumb" forbids it.
TEST(ConsoleFormat, ColourOnlyOnATerminalWithoutNoColor) {
  EXPECT_TRUE(colourWanted(true, nullptr, "xterm-256color"));
  EXPECT_TRUE(colourWanted(true, "", nullptr));  // an empty NO_COLOR does not count
  EXPECT_FALSE(colourWanted(false, nullptr, "xterm"));
  EXPECT_FALSE(colourWanted(true, "1", "xterm"));
  EXPECT_FALSE(colourWanted(true, nullptr, "dumb"));

  EXPECT_EQ(Style{true}.red("x"), "\x1b[1;31mx\x1b[0m");
  EXPECT_EQ(Style{false}.red("x"), "x");
}

TEST(ConsoleFormat, TableColumnsLineUpWithCyrillicNames) {
  const std::string latin = deviceTableRow({1, "Pixel 7", "a4-c1-38-0f-22-10", true, 0x5A020C});
  const std::string cyrillic = deviceTableRow({12, "Телефон", "5c-8d-4e-11-90-2a", false, 0});
  EXPECT_EQ(latin, "  1  Pixel 7               a4-c1-38-0f-22-10  yes     smartphone");
  // Compares columns, not bytes. "Телефон" is 7 columns wide but 14 bytes long, so padding by
  // bytes would move its address 7 columns to the left.
  EXPECT_EQ(displayWidth(cyrillic.substr(0, cyrillic.find("5c-"))),
            displayWidth(latin.substr(0, latin.find("a4-"))));
}

}  // namespace
}  // namespace trelmo::console
