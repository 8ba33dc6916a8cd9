// Lines typed into the console and what they ask for.
#include "command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelmo::console {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ConsoleCommand, PlainWords) {
  // A line of blanks is its own result and not a mistake, so pressing Enter on an empty prompt
  // brings no error.
  EXPECT_TRUE(std::holds_alternative<Empty>(parseCommand("   ")));
  // A scan without a number leaves the seconds unset instead of filling in a default.
  EXPECT_EQ(std::get<Scan>(parseCommand("scan")).seconds, std::nullopt);
  EXPECT_EQ(std::get<Scan>(parseCommand("  scan 4 ")).seconds, 4);
  EXPECT_TRUE(std::holds_alternative<StopScan>(parseCommand("stop")));
  EXPECT_TRUE(std::holds_alternative<Disconnect>(parseCommand("disconnect")));
  EXPECT_TRUE(std::holds_alternative<Quit>(parseCommand("quit")));
  EXPECT_TRUE(std::holds_alternative<Quit>(parseCommand("exit")));
  EXPECT_TRUE(std::holds_alternative<Help>(parseCommand("help")));

  // A target is either an address or a number from the scan table. The address is kept just as
  // typed, capitals and colons included.
  const Connect byAddress = std::get<Connect>(parseCommand("connect A4:C1:38:0F:22:10"));
  EXPECT_EQ(byAddress.target.address, "A4:C1:38:0F:22:10");  // the bridge reads any spelling
  EXPECT_FALSE(byAddress.target.number);
  EXPECT_FALSE(byAddress.autoReconnect);
  const Connect byNumber = std::get<Connect>(parseCommand("connect 2 auto"));
  EXPECT_EQ(byNumber.target.number, 2u);
  EXPECT_TRUE(byNumber.autoReconnect);
  EXPECT_EQ(std::get<Pair>(parseCommand("pair 5c-8d-4e-11-90-2a")).target.address,
            "5c-8d-4e-11-90-2a");
}

TEST(ConsoleCommand, MistakesAreExplainedNotSent) {
  // Each kind of mistake has its line: words left over after a complete command, a missing
  // argument, a number below 1, an unknown word. Commands are case-sensitive, so "Scan" is
  // refused. "wait data 1x" shows that a malformed limit is an error.
  for (const char* line :
       {"scan 0", "scan x", "scan 2 3", "stop now", "pair", "connect", "connect 0",
        "connect 1 twice", "connect a b", "send", "sendhex", "sendhex 4", "sendhex zz",
        "disconnect now", "wait", "wait data 0", "wait data 1x", "scna", "Scan"}) {
    SCOPED_TRACE(line);
    const Command command = parseCommand(line);
    // Must be an ASSERT: std::get on the next line throws if the command is not Invalid.
    ASSERT_TRUE(std::holds_alternative<Invalid>(command));
    EXPECT_FALSE(std::get<Invalid>(command).message.empty());
  }
}

TEST(ConsoleCommand, SendTakesTheRestOfTheLineWithEscapes) {
  // The two spaces between the words survive, so the payload is not split into words and joined
  // again.
  EXPECT_EQ(std::get<Send>(parseCommand("send hello  world")).bytes,
            (Bytes{'h', 'e', 'l', 'l', 'o', ' ', ' ', 'w', 'o', 'r', 'l', 'd'}));
  // The raw string hands the backslashes to the parser untouched. \x takes two hex digits in
  // either case, and \0 gives a zero byte that does not end the payload.
  EXPECT_EQ(std::get<Send>(parseCommand(R"(send go\r\n\t\\\x00\xfF\0)")).bytes,
            (Bytes{'g', 'o', '\r', '\n', '\t', '\\', 0x00, 0xFF, 0x00}));
  // Six Cyrillic letters at two bytes each make 12 bytes.
  EXPECT_EQ(std::get<Send>(parseCommand("send привет")).bytes.size(), 12u);  // UTF-8 as typed
  // In order: a backslash with nothing after it, an unknown escape, \x with one digit, and \x with
  // a letter that is not hex.
  for (const char* line : {R"(send a\)", R"(send \q)", R"(send \x4)", R"(send \xg0)"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(std::holds_alternative<Invalid>(parseCommand(line)));
  }
}

// Spaces may fall between bytes but not inside one: "00ff 10" style grouping works, while "12 3"
// leaves half a byte and is refused. Input with no digits, such as "" or "0x", is an error and not
// an empty payload.
TEST(ConsoleCommand, HexInGroupsOfWholeBytes) {
  const struct {
    const char* text;
    Bytes bytes;
  } rows[] = {{"00 ff 10", {0x00, 0xFF, 0x10}},
              {"00ff10", {0x00, 0xFF, 0x10}},
              {"0xDEAD be", {0xDE, 0xAD, 0xBE}},
              {"\t7f ", {0x7F}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    std::string error;
    EXPECT_EQ(parseHex(row.text, error), row.bytes);
  }
  for (const char* text : {"", "0x", "abc", "0g", "12 3"}) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_EQ(parseHex(text, error), std::nullopt);
    EXPECT_FALSE(error.empty());
  }
}

TEST(ConsoleCommand, WaitNamesEventsAndAnOptionalLimit) {
  const Wait plain = std::get<Wait>(parseCommand("wait data"));
  EXPECT_EQ(plain.events, std::vector<std::string>{"data"});
  EXPECT_EQ(plain.seconds, kDefaultWaitSeconds);
  // A last word that is a number is the limit, and the words before it are events. Fractions of a
  // second are allowed.
  const Wait both = std::get<Wait>(parseCommand("wait connected closed 2.5"));
  EXPECT_EQ(both.events, (std::vector<std::string>{"connected", "closed"}));
  EXPECT_EQ(both.seconds, 2.5);
}

TEST(ConsoleCommand, RawJsonObjectsPassAsTyped) {
  // Blanks around the object are dropped while those inside it stay. The kind is copied from "t"
  // without changing its case, and is empty when there is no "t".
  const RawJson raw = std::get<RawJson>(parseCommand(R"(  {"t":"Scan", "seconds": 2} )"));
  EXPECT_EQ(raw.line, R"({"t":"Scan", "seconds": 2})");
  EXPECT_EQ(raw.kind, "Scan");
  EXPECT_EQ(std::get<RawJson>(parseCommand(R"({"x":1})")).kind, "");
  for (const char* line : {"{", R"({"t":"scan",})", "{} {}"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(std::holds_alternative<Invalid>(parseCommand(line)));
  }
}

}  // namespace
}  // namespace trelmo::console
