/*
 * Scans the JSON text once, skipping over strings, and replaces overlong exponents. The output is
 * created at the first replacement and takes the unchanged stretches in between, so a text without
 * such an exponent is not copied.
 */
#include "host_link/json_numbers.h"

namespace trelmo {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::string> shortenLongExponents(std::string_view json) {
  std::optional<std::string> out;
  std::size_t copied = 0;  // json[0, copied) is already in `out`
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    // An exponent follows a digit of the number's mantissa.
    if ((c != 'e' && c != 'E') || i == 0 || !isDigit(json[i - 1])) continue;
    std::size_t digits = i + 1;
    if (digits < json.size() && (json[digits] == '+' || json[digits] == '-')) ++digits;
    std::size_t significant = digits;
    while (significant < json.size() && json[significant] == '0') ++significant;
    std::size_t end = significant;
    while (end < json.size() && isDigit(json[end])) ++end;
    // Leading zeros do not count: in `1e+00012345678` the 8 digits from the first 1 exceed 6, so
    // the result is `1e+999999`, with the sign kept and the zeros dropped.
    if (end - significant > kMaxExponentDigits) {
      if (!out) out.emplace();
      out->append(json.substr(copied, digits - copied));
      out->append(kMaxExponentDigits, '9');
      copied = end;
    }
    // The loop's own increment then resumes at `end`, the first character after the exponent.
    i = end - 1;
  }
  if (out) out->append(json.substr(copied));
  return out;
}

}  // namespace trelmo
