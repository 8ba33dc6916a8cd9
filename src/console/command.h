// What a line typed into the console asks for: plain words, or a raw JSON command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trelmo::console {

// A phone named either by its address or by its number in the last scan's table.
struct Target {
  std::string address;                // empty when `number` is set
  std::optional<std::size_t> number;  // 1-based
};

struct Scan {
  std::optional<std::int64_t> seconds;
};
struct StopScan {};
struct Pair {
  Target target;
};
struct Connect {
  Target target;
  bool autoReconnect = false;
};
struct Send {
  std::vector<std::uint8_t> bytes;
};
struct Disconnect {};
struct Status {};
struct Quit {};
struct Help {};
// Scripts only: hold the next line until one of `events` arrives, at most `seconds`.
struct Wait {
  std::vector<std::string> events;
  double seconds = 0;
};
// A JSON object line, sent as typed; `kind` is its `t` when it has a text one.
struct RawJson {
  std::string line;
  std::string kind;
};
struct Empty {};
// A line that cannot be understood, with the reason for the user.
struct Invalid {
  std::string message;
};

using Command = std::variant<Empty, Scan, StopScan, Pair, Connect, Send, Disconnect, Status, Quit,
                             Help, Wait, RawJson, Invalid>;

// How long `wait` holds a script when no limit is given.
inline constexpr double kDefaultWaitSeconds = 30.0;

// The command words, in the order help lists them.
const std::vector<std::string_view>& commandWords();

Command parseCommand(std::string_view line);

// The bytes of `send` text: the text's own UTF-8 bytes, with the escapes \n \r \t \0 \\ and
// \xHH. Nothing, with `error` set, for an unknown escape or a broken \x.
std::optional<std::vector<std::uint8_t>> parseEscapedText(std::string_view text,
                                                          std::string& error);

// Hex digits in pairs, any case, with optional spaces between bytes and an optional 0x in
// front of a group: "48 65 6c", "48656C", "0x4865".
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text, std::string& error);

}  // namespace trelmo::console

namespace trelmo::console {

// The lines `help` prints.
std::vector<std::string> helpLines();

}  // namespace trelmo::console
