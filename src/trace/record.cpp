#include "trace/record.h"

#include <cstdio>

namespace trelmo::trace {
namespace {

// The length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const std::size_t n = sequenceLength(text, i);
      if (n == 0) {
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
          out.append(escaped);
        } else {
          out.push_back(c);
        }
    }
    ++i;
  }
  out.push_back('"');
}

void appendBase64(std::string& out, const void* bytes, std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = static_cast<const unsigned char*>(bytes);
  out.reserve(out.size() + (length + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (const std::size_t rest = length - i; rest > 0) {
    const unsigned v = (p[i] << 16) | (rest == 2 ? p[i + 1] << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
}

void appendMillis(std::string& out, std::int64_t nanoseconds) {
  const bool negative = nanoseconds < 0;
  const std::uint64_t micros = (negative ? 0 - static_cast<std::uint64_t>(nanoseconds)
                                         : static_cast<std::uint64_t>(nanoseconds)) /
                               1000;
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%s%llu.%03llu", negative ? "-" : "",
                static_cast<unsigned long long>(micros / 1000),
                static_cast<unsigned long long>(micros % 1000));
  out.append(buffer);
}

void Record::key(std::string_view key) {
  if (!fields_.empty() && !afterOpen_) fields_.push_back(',');
  afterOpen_ = false;
  appendJsonString(fields_, key);
  fields_.push_back(':');
}

Record& Record::text(std::string_view k, std::string_view value) {
  key(k);
  appendJsonString(fields_, value);
  return *this;
}

Record& Record::optText(std::string_view k, const std::optional<std::string>& value) {
  return value ? text(k, *value) : null(k);
}

Record& Record::integer(std::string_view k, std::int64_t value) {
  key(k);
  fields_.append(std::to_string(value));
  return *this;
}

Record& Record::boolean(std::string_view k, bool value) {
  key(k);
  fields_.append(value ? "true" : "false");
  return *this;
}

Record& Record::null(std::string_view k) {
  key(k);
  fields_.append("null");
  return *this;
}

Record& Record::millis(std::string_view k, std::int64_t nanoseconds) {
  key(k);
  appendMillis(fields_, nanoseconds);
  return *this;
}

Record& Record::data(std::string_view k, const void* bytes, std::size_t length) {
  const bool truncated = length > kMaxDataBytesPerRecord;
  key(k);
  fields_.push_back('"');
  appendBase64(fields_, bytes, truncated ? kMaxDataBytesPerRecord : length);
  fields_.push_back('"');
  if (truncated) boolean("truncated", true);
  return *this;
}

Record& Record::beginObject(std::string_view k) {
  key(k);
  fields_.push_back('{');
  afterOpen_ = true;
  return *this;
}

Record& Record::endObject() {
  fields_.push_back('}');
  afterOpen_ = false;
  return *this;
}

}  // namespace trelmo::trace
