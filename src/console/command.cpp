/*
 * Turns one typed console line into a command value, without carrying it out. parseCommand trims
 * the line, hands one that starts with a brace to the JSON check, and otherwise compares the first
 * word with the known commands; small parsers then take care of numbers, targets, escapes and hex.
 * Bad input comes back as a value, not an exception: the helpers answer nothing, some with an
 * error text, and their caller makes an Invalid with the message from it. No state is kept from
 * one line to the next.
 */
#include "command.h"

#include <boost/json.hpp>

#include <charconv>
#include <cstdlib>

namespace trelmo::console {

namespace {

// Line ends are not in this set: a carriage return left on a line would count as part of a word.
constexpr std::string_view kSpaces = " \t";
// The longest `wait` a script may ask for, in seconds.
constexpr double kMaxWaitSeconds = 3600.0;

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kSpaces);
  // Text of spaces alone must leave here, since substr from npos would throw.
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kSpaces);
  return text.substr(first, last - first + 1);
}

// Splits off the first word; `rest` keeps what follows without its leading spaces.
std::string_view firstWord(std::string_view text, std::string_view& rest) {
  // Text that began with a space would give an empty word, so callers trim first. Without a space,
  // end is npos and substr takes the whole text.
  const std::size_t end = text.find_first_of(kSpaces);
  const std::string_view word = text.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : trim(text.substr(end));
  return word;
}

// Each round takes one word off the front. As trim and firstWord leave no leading spaces behind,
// no word is empty and a run of spaces separates like a single one.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  text = trim(text);
  while (!text.empty()) {
    std::string_view rest;
    out.push_back(firstWord(text, rest));
    text = rest;
  }
  return out;
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// allDigits has already refused signs, points and spaces, so no negative number comes out. A
// number too large for 64 bits makes from_chars report an error and gives nothing as well.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  if (!allDigits(text)) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A word of digits alone is a table number counted from 1, and does not fall back to an address
// when it is 0 or too large. Any other word is kept as it stands, with no check of its form.
std::optional<Target> parseTarget(std::string_view word) {
  if (word.empty()) return std::nullopt;
  if (allDigits(word)) {
    const std::optional<std::int64_t> number = parseInteger(word);
    if (!number || *number < 1) return std::nullopt;
    return Target{{}, static_cast<std::size_t>(*number)};
  }
  return Target{std::string(word), std::nullopt};
}

// Parsing serves only as a check and to read "t": the result keeps the line's own text, so spacing
// and key order stay as typed. A missing "t", or one that is not a string, is no error here; kind
// is then not filled in.
Command parseRawJson(std::string_view line) {
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(line, error);
  if (error || !value.is_object()) {
    return Invalid{"not a JSON object: the bridge would drop this line"};
  }
  RawJson raw{std::string(line), {}};
  if (const boost::json::value* kind = value.as_object().if_contains("t");
      kind && kind->is_string()) {
    raw.kind = std::string(kind->as_string());
  }
  return raw;
}

// The first character of each word decides whether it is a time limit or an event name, so "wait
// data 5" and "wait 5 data" mean the same. Several events may be named; of several limits the last
// one counts.
Command parseWait(std::string_view rest) {
  Wait wait;
  wait.seconds = kDefaultWaitSeconds;
  for (const std::string_view word : words(rest)) {
    if (!word.empty() && ((word[0] >= '0' && word[0] <= '9') || word[0] == '.')) {
      char* end = nullptr;
      // strtod needs a terminating zero, which a string_view does not promise. The end check below
      // refuses leftovers, such as the s in "5s".
      const std::string copy(word);
      const double seconds = std::strtod(copy.c_str(), &end);
      if (end != copy.c_str() + copy.size() || !(seconds > 0) || seconds > kMaxWaitSeconds) {
        return Invalid{"wait: the time limit is seconds, more than 0 and at most 3600"};
      }
      wait.seconds = seconds;
    } else {
      wait.events.emplace_back(word);
    }
  }
  if (wait.events.empty()) return Invalid{"wait: name the event to wait for, e.g. wait data"};
  return wait;
}

}  // namespace

// Built once, on the first call, so the reference stays valid afterwards. The list is separate
// from the comparisons in parseCommand, which also accept "?" and "exit".
const std::vector<std::string_view>& commandWords() {
  static const std::vector<std::string_view> kWords = {"scan", "stop",    "pair",       "connect",
                                                       "send", "sendhex", "disconnect", "status",
                                                       "wait", "help",    "quit"};
  return kWords;
}

// The limits and defaults in these texts are typed by hand and follow no constant, so a changed
// value has to be changed here too.
std::vector<std::string> helpLines() {
  return {
      "scan [seconds]          list paired phones, then search nearby (1 to 30 s, default 8)",
      "stop                    stop the search",
      "pair <addr | n>         ask for pairing (confirmed on the phone when the channel opens)",
      "connect <addr | n> [auto]  open the robot channel; n is a number from the scan table",
      "send <text>             send text; escapes \\n \\r \\t \\0 \\\\ \\xHH",
      "sendhex <hex>           send bytes written in hex, e.g. sendhex 00 ff 10",
      "disconnect              end the attempt or the channel",
      "status                  what the bridge is doing: adapter, scan, attempt, channel",
      "wait <event> [seconds]  scripts: hold the next line until such an event (default 30 s)",
      "help, quit              this list; end the console and the bridge (also Ctrl-D)",
      "{\"t\": ...}              any other JSON line goes to the bridge as typed",
      "Tab completes commands and the addresses of the last scan.",
  };
}

// Characters other than the backslash pass through byte by byte, so UTF-8 text stays intact. The
// first bad escape ends the whole parse with `error` set and no bytes.
std::optional<std::vector<std::uint8_t>> parseEscapedText(std::string_view text,
                                                          std::string& error) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\') {
      out.push_back(static_cast<std::uint8_t>(c));
      continue;
    }
    // The test itself steps onto the character after the backslash, which the switch then reads.
    if (++i == text.size()) {
      error = "a lone \\ at the end (write \\\\ for a backslash)";
      return std::nullopt;
    }
    switch (text[i]) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case '0':
        out.push_back(0);
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'x': {
        // The bounds are tested before each read, so a text that ends in \x4 gives -1 for the
        // missing digit.
        const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
          error = "\\x needs two hex digits";
          return std::nullopt;
        }
        // \x41 gives 4 * 16 + 1 = 65. The index still stands on the x: two steps bring it to the
        // last digit, and the loop's own step moves past it.
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
        i += 2;
        break;
      }
      default:
        error = std::string("unknown escape \\") + text[i];
        return std::nullopt;
    }
  }
  return out;
}

// Spaces may separate bytes but not split one: "00 ff10" and "0x00 0xff 0x10" both give 0, 255,
// 16, while "f f" is refused. One bad group discards the bytes before it too.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text, std::string& error) {
  std::vector<std::uint8_t> out;
  for (const std::string_view word : words(text)) {
    std::string_view digits = word;
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      digits.remove_prefix(2);
    }
    if (digits.empty() || digits.size() % 2 != 0) {
      error = "each group needs whole bytes, two hex digits each: " + std::string(word);
      return std::nullopt;
    }
    for (std::size_t i = 0; i < digits.size(); i += 2) {
      const int high = hexValue(digits[i]);
      const int low = hexValue(digits[i + 1]);
      if (high < 0 || low < 0) {
        error = "not hex: " + std::string(word);
        return std::nullopt;
      }
      out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
  }
  // Only text without a single word gets here empty, since each accepted group adds at least one
  // byte.
  if (out.empty()) {
    error = "no bytes given";
    return std::nullopt;
  }
  return out;
}

Command parseCommand(std::string_view line) {
  line = trim(line);
  if (line.empty()) return Empty{};
  // Tested before the line is split, because JSON may hold spaces of its own.
  if (line.front() == '{') return parseRawJson(line);

  std::string_view rest;
  const std::string_view word = firstWord(line, rest);
  const std::vector<std::string_view> args = words(rest);

  if (word == "scan") {
    if (args.empty()) return Scan{};
    const std::optional<std::int64_t> seconds = parseInteger(args[0]);
    // Zero is refused, but no upper limit is checked here; Bridge::scan clamps the length to 30
    // seconds.
    if (args.size() > 1 || !seconds || *seconds < 1) {
      return Invalid{"usage: scan [seconds], seconds a whole number from 1"};
    }
    return Scan{seconds};
  }
  if (word == "stop") {
    if (!args.empty()) return Invalid{"usage: stop"};
    return StopScan{};
  }
  if (word == "pair") {
    const std::optional<Target> target = args.size() == 1 ? parseTarget(args[0]) : std::nullopt;
    if (!target) return Invalid{"usage: pair <address | number from the scan table>"};
    return Pair{*target};
  }
  if (word == "connect") {
    // A second word other than "auto" leaves this false, so no target is parsed and the usage text
    // is the answer.
    const bool autoReconnect = args.size() == 2 && args[1] == "auto";
    const std::optional<Target> target =
        (args.size() == 1 || autoReconnect) ? parseTarget(args[0]) : std::nullopt;
    if (!target) return Invalid{"usage: connect <address | number from the scan table> [auto]"};
    return Connect{*target, autoReconnect};
  }
  if (word == "send") {
    // The text is everything after "send " as typed, inner spaces included; spaces at the
    // end are taken for slips of the keyboard (\x20 sends one).
    const std::size_t start = line.find_first_not_of(kSpaces, word.size());
    // Spaces before the text are skipped as well, so a text that begins with one needs \x20 there
    // too.
    const std::string_view text =
        start == std::string_view::npos ? std::string_view{} : line.substr(start);
    if (text.empty()) return Invalid{"usage: send <text>"};
    std::string error;
    std::optional<std::vector<std::uint8_t>> bytes = parseEscapedText(text, error);
    if (!bytes) return Invalid{"send: " + error};
    return Send{std::move(*bytes)};
  }
  if (word == "sendhex") {
    std::string error;
    // parseHex splits the text into groups itself, so it gets `rest` and not `args`. The result is
    // the same Send that `send` makes.
    std::optional<std::vector<std::uint8_t>> bytes = parseHex(rest, error);
    if (!bytes) return Invalid{"sendhex: " + error};
    return Send{std::move(*bytes)};
  }
  if (word == "disconnect") {
    if (!args.empty()) return Invalid{"usage: disconnect"};
    return Disconnect{};
  }
  if (word == "status") {
    if (!args.empty()) return Invalid{"usage: status"};
    return Status{};
  }
  if (word == "wait") return parseWait(rest);
  if (word == "help" || word == "?") return Help{};
  if (word == "quit" || word == "exit") return Quit{};
  return Invalid{"unknown command: " + std::string(word) + " (type help)"};
}

}  // namespace trelmo::console
