// How the console shows things to people: colours, the device table, payload bytes, times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelmo::console {

// Colour on or off; every function here gives plain text when it is off.
struct Style {
  bool colour = false;

  std::string dim(std::string_view text) const { return wrap("2", text); }
  std::string bold(std::string_view text) const { return wrap("1", text); }
  std::string red(std::string_view text) const { return wrap("1;31", text); }
  std::string yellow(std::string_view text) const { return wrap("33", text); }
  std::string green(std::string_view text) const { return wrap("32", text); }

 private:
  std::string wrap(std::string_view code, std::string_view text) const;
};

// Whether to colour: the output is a terminal, NO_COLOR is unset or empty and TERM is not
// "dumb". `noColor` and `term` are the variables' values (null when unset).
bool colourWanted(bool outputIsTerminal, const char* noColor, const char* term);

// The kind of device a 24-bit class of device names ("smartphone", "headphones", ...);
// "unknown" for class 0.
std::string deviceKind(std::uint32_t classOfDevice);

// Payload bytes for people: text in quotes, with \n \r \t \\ \" escaped, when they are UTF-8
// without other control characters; else hex pairs. Long payloads are cut with a count.
std::string renderBytes(const std::vector<std::uint8_t>& bytes);

// Seconds with two decimals: "+0.42 s" style without the sign ("0.42").
std::string formatSeconds(double seconds);

// How many terminal columns a UTF-8 text takes (one per code point; good for the names
// phones give themselves).
std::size_t displayWidth(std::string_view text);

// `text` padded with spaces to `width` columns (never cut).
std::string padRight(std::string_view text, std::size_t width);

// One row of the scan table and its header.
struct DeviceRow {
  std::size_t number = 0;
  std::string name;
  std::string address;
  bool paired = false;
  std::uint32_t classOfDevice = 0;
};
std::string deviceTableHeader(const Style& style);
std::string deviceTableRow(const DeviceRow& row);

}  // namespace trelmo::console
