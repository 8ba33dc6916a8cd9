/*
 * Turns device classes, payload bytes, times and scan rows into strings; nothing here prints or
 * keeps state between calls. A class number is split by `deviceKind` into major and minor parts,
 * and the minor part picks a name from a table or from a helper that tests its bits. `renderBytes`
 * decodes the whole payload first, and one bad or unprintable character sends all of it to the hex
 * form. The table header and rows share the width constants and `padRight`, which counts columns
 * instead of bytes, so a change to one must be matched in the other.
 */
#include "format.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace trelmo::console {

namespace {

// Payloads longer than this are shown cut, with the full count.
constexpr std::size_t kMaxShownTextBytes = 512;
constexpr std::size_t kMaxShownHexBytes = 128;

// Column widths of the scan table.
constexpr std::size_t kNumberWidth = 3;
constexpr std::size_t kNameWidth = 20;
constexpr std::size_t kAddressWidth = 17;
constexpr std::size_t kPairedWidth = 6;

// Minor classes by major class, from the Bluetooth assigned numbers for the class of
// device (bits 7..2 of the class; index is the minor number).
constexpr std::array<std::string_view, 8> kComputerMinor = {
    "computer",     "desktop",           "server", "laptop", "handheld PC",
    "palm-size PC", "wearable computer", "tablet"};
constexpr std::array<std::string_view, 6> kPhoneMinor = {
    "phone", "cellular phone", "cordless phone", "smartphone", "modem", "ISDN access"};
// Positions 3 and 17 repeat the generic name to hold their place, so that later entries keep their
// index: 6 is headphones and 18 is gaming toy.
constexpr std::array<std::string_view, 19> kAudioVideoMinor = {
    "audio/video",        "headset",     "hands-free",    "audio/video",
    "microphone",         "loudspeaker", "headphones",    "portable audio",
    "car audio",          "set-top box", "hi-fi audio",   "VCR",
    "video camera",       "camcorder",   "video monitor", "video display",
    "video conferencing", "audio/video", "gaming toy"};
constexpr std::array<std::string_view, 6> kWearableMinor = {"wearable", "wristwatch", "pager",
                                                            "jacket",   "helmet",     "glasses"};
constexpr std::array<std::string_view, 6> kToyMinor = {"toy",  "robot toy",       "vehicle toy",
                                                       "doll", "game controller", "game"};

template <std::size_t N>
std::string minorName(const std::array<std::string_view, N>& names, std::uint32_t minor) {
  // A six-bit minor can reach 63, past the end of these tables; such a number gets entry 0, the
  // generic name, so entry 0 must stay generic.
  return std::string(minor < N ? names[minor] : names[0]);
}

// The keyboard and pointing bits win over the refinement: minor 0x11 has both keyboard and
// joystick set and answers "keyboard". Class 0x2508 gives minor 0x02, whose upper bits are clear,
// so the second switch answers "gamepad".
std::string peripheralKind(std::uint32_t minor) {
  // Bits 7..6 of the class say keyboard and/or pointing device; bits 5..2 refine.
  switch (minor >> 4) {
    case 1:
      return "keyboard";
    case 2:
      return "mouse";
    case 3:
      return "keyboard and mouse";
    default:
      break;
  }
  switch (minor & 0x0F) {
    case 1:
      return "joystick";
    case 2:
      return "gamepad";
    case 3:
      return "remote control";
    case 4:
      return "sensor";
    case 5:
      return "drawing tablet";
    case 6:
      return "card reader";
    default:
      return "peripheral";
  }
}

// The minor is the class shifted right by two, so bit 7 of the class is tested here as 0x20. With
// several flags set the order of the tests decides: 0x30 is a printer.
std::string imagingKind(std::uint32_t minor) {
  // Bits 7..4 of the class are flags; the first set one names the device.
  if (minor & 0x20) return "printer";
  if (minor & 0x10) return "scanner";
  if (minor & 0x08) return "camera";
  if (minor & 0x04) return "display";
  return "imaging";
}

// Appends to `codePoints` as it goes, so a false answer can leave a partial list that the caller
// must not use. For E2 82 AC the lead gives 0x2, the next byte makes it 0x82 and the last one
// 0x20AC.
bool decodeUtf8(const std::vector<std::uint8_t>& bytes, std::vector<std::uint32_t>& codePoints) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint8_t lead = bytes[i];
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) {
      length = 1;
      value = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      // Leads C0 and C1 could encode nothing but values below 0x80. Shutting them out here is why
      // the overlong test further down has no case for length 2.
      length = 2;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07;
    } else {
      return false;
    }
    // Must come before the loop that reads `bytes[i + k]`: a sequence cut off by the end of the
    // payload would otherwise be read past the vector.
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      value = (value << 6) | (bytes[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
        (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    codePoints.push_back(value);
    i += length;
  }
  return true;
}

bool isShownAsText(std::uint32_t codePoint) {
  // These three are below 0x20 and would fail the range test; they pass because `renderBytes`
  // writes them as escapes and not raw.
  if (codePoint == '\n' || codePoint == '\r' || codePoint == '\t') return true;
  // C0 and C1 controls, DEL: a terminal would act on them.
  return codePoint >= 0x20 && codePoint != 0x7F && !(codePoint >= 0x80 && codePoint < 0xA0);
}

// The reverse of `decodeUtf8`. It checks nothing itself and relies on code points that have passed
// that function's range tests.
void appendUtf8(std::string& out, std::uint32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

std::string byteCount(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

}  // namespace

// The closing code resets all attributes, not just the one set here, so text wrapped inside other
// wrapped text would end the outer style too.
std::string Style::wrap(std::string_view code, std::string_view text) const {
  if (!colour) return std::string(text);
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

bool colourWanted(bool outputIsTerminal, const char* noColor, const char* term) {
  if (!outputIsTerminal) return false;
  if (noColor != nullptr && noColor[0] != '\0') return false;
  // An unset TERM does not turn colour off.
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return true;
}

std::string deviceKind(std::uint32_t classOfDevice) {
  // Tested first because 0 also has major 0 and would come out as "miscellaneous".
  if (classOfDevice == 0) return "unknown";
  // The masks drop the bits above the major class. For 0x5A020C the major is 0x02 and the minor
  // 0x0C >> 2 = 3, which is "smartphone".
  const std::uint32_t major = (classOfDevice >> 8) & 0x1F;
  const std::uint32_t minor = (classOfDevice >> 2) & 0x3F;
  switch (major) {
    case 0x01:
      return minorName(kComputerMinor, minor);
    case 0x02:
      return minorName(kPhoneMinor, minor);
    case 0x03:
      return "network access point";
    case 0x04:
      return minorName(kAudioVideoMinor, minor);
    case 0x05:
      return peripheralKind(minor);
    case 0x06:
      return imagingKind(minor);
    case 0x07:
      return minorName(kWearableMinor, minor);
    case 0x08:
      return minorName(kToyMinor, minor);
    case 0x09:
      return "health device";
    case 0x00:
      return "miscellaneous";
    default:
      return "uncategorized";
  }
}

std::string renderBytes(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint32_t> codePoints;
  // An empty payload decodes without error, so it is ruled out by hand and ends in the hex branch
  // as a bare count.
  bool text = !bytes.empty() && decodeUtf8(bytes, codePoints);
  for (std::size_t i = 0; text && i < codePoints.size(); ++i) text = isShownAsText(codePoints[i]);

  std::string out;
  if (text) {
    out += '"';
    std::size_t shownBytes = 0;
    for (const std::uint32_t c : codePoints) {
      // The limit is tested between characters, so a character is not split: one of four bytes
      // that starts at 511 is still shown, which makes 515.
      if (shownBytes >= kMaxShownTextBytes) break;
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        default:
          appendUtf8(out, c);
      }
      // Counts payload bytes, not the characters written: an escaped newline is two characters but
      // one byte. That keeps the comparison with `bytes.size()` below a true test for a cut.
      shownBytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    out += '"';
    if (shownBytes < bytes.size()) out += " ... (" + byteCount(bytes.size()) + ")";
    return out;
  }

  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t shown = bytes.size() < kMaxShownHexBytes ? bytes.size() : kMaxShownHexBytes;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  if (shown < bytes.size()) out += " ...";
  // Unlike text, hex carries its count even when nothing was cut: 48 00 gives "48 00 (2 bytes)".
  out += " (" + byteCount(bytes.size()) + ")";
  return out;
}

std::string formatSeconds(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", seconds < 0 ? 0.0 : seconds);
  return buffer;
}

std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  for (const char c : text) {
    // Continuation bytes look like 10xxxxxx and are skipped, so a two-byte letter counts as one
    // column.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
  }
  return width;
}

std::string padRight(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t w = displayWidth(text); w < width; ++w) out += ' ';
  return out;
}

std::string deviceTableHeader(const Style& style) {
  // Padding is done before `bold`, since `displayWidth` would count the colour codes as columns.
  // Two spaces and the "#" fill the three columns of the number.
  return style.bold(std::string(kNumberWidth - 1, ' ') + "#  " + padRight("name", kNameWidth) +
                    "  " + padRight("address", kAddressWidth) + "  " +
                    padRight("paired", kPairedWidth) + "  kind");
}

std::string deviceTableRow(const DeviceRow& row) {
  std::string number = std::to_string(row.number);
  // Aligns the number to the right: 7 becomes "  7". The size test keeps the unsigned subtraction
  // from wrapping when a number has more than three digits; it then just sticks out.
  number.insert(0, number.size() < kNumberWidth ? kNumberWidth - number.size() : 0, ' ');
  return number + "  " + padRight(row.name, kNameWidth) + "  " +
         padRight(row.address, kAddressWidth) + "  " +
         padRight(row.paired ? "yes" : "no", kPairedWidth) + "  " + deviceKind(row.classOfDevice);
}

}  // namespace trelmo::console
