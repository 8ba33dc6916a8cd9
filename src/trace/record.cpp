/*
 * Builds the fields of a trace record as JSON text in one string, with a bound on its size. Each
 * writer appends a key and a value and returns the record for chaining. Texts and payloads are cut
 * to the room left, and a nested value that finds too little room is skipped through a depth
 * counter. Every begin call therefore needs its matching end call, even when nothing is written.
 */
#include "trace/record.h"

#include <algorithm>
#include <cstdio>

#include "base/base64.h"

namespace trelmo::trace {

void appendMillis(std::string& out, std::int64_t nanoseconds) {
  const bool negative = nanoseconds < 0;
  // Negating as unsigned keeps the lowest 64-bit value from overflowing. The sign is printed apart
  // from the digits, so -1500000 ns gives 1500 microseconds and then "-1.500".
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
  // No comma goes before the very first field or right after an opening bracket.
  if (!fields_.empty() && !afterOpen_) fields_.push_back(',');
  afterOpen_ = false;
  appendJsonString(fields_, key);
  fields_.push_back(':');
}

std::size_t Record::roomLeft() const {
  // Kept for the marks that may follow: "truncated":true and a closing brace.
  constexpr std::size_t kMarks = 32;
  const std::size_t used = fields_.size() + kMarks;
  // The sizes are unsigned, so a full record must answer 0 here; the subtraction would wrap to a
  // huge room.
  return used >= kMaxFieldsBytes ? 0 : kMaxFieldsBytes - used;
}

Record& Record::text(std::string_view k, std::string_view value) {
  if (skipping()) return *this;
  key(k);
  // The key is written first, so roomLeft() already counts it.
  if (appendJsonStringWithin(fields_, value, std::min(kMaxTextFieldBytes, roomLeft()))) {
    truncated();
  }
  return *this;
}

Record& Record::truncated() {
  truncated_ = true;
  return *this;
}

Record& Record::optText(std::string_view k, const std::optional<std::string>& value) {
  return value ? text(k, *value) : null(k);
}

Record& Record::integer(std::string_view k, std::int64_t value) {
  if (skipping()) return *this;
  key(k);
  fields_.append(std::to_string(value));
  return *this;
}

Record& Record::boolean(std::string_view k, bool value) {
  if (skipping()) return *this;
  key(k);
  fields_.append(value ? "true" : "false");
  return *this;
}

Record& Record::null(std::string_view k) {
  if (skipping()) return *this;
  key(k);
  fields_.append("null");
  return *this;
}

Record& Record::json(std::string_view k, std::string_view literal) {
  if (skipping()) return *this;
  key(k);
  fields_.append(literal);
  return *this;
}

Record& Record::millis(std::string_view k, std::int64_t nanoseconds) {
  if (skipping()) return *this;
  key(k);
  appendMillis(fields_, nanoseconds);
  return *this;
}

Record& Record::data(std::string_view k, const void* bytes, std::size_t length) {
  if (skipping()) return *this;
  key(k);
  // Four base64 characters for every three bytes, within the record's room.
  const std::size_t room = roomLeft();
  // Two characters go to the quotes and the rest is used in whole groups of four: a room of 103
  // leaves 101, which is 25 groups or 75 bytes.
  const std::size_t fitting = room < 2 ? 0 : (room - 2) / 4 * 3;
  const std::size_t kept = std::min({length, kMaxDataBytesPerRecord, fitting});
  fields_.push_back('"');
  appendBase64(fields_, static_cast<const std::uint8_t*>(bytes), kept);
  fields_.push_back('"');
  if (kept < length) truncated();
  return *this;
}

bool Record::enterNested() {
  if (skipping()) {
    // Counting begins inside a skipped value lets each end call pair with its own begin; writing
    // resumes once the depth is back at 0.
    ++skipDepth_;
    return false;
  }
  if (roomLeft() < kNestedRoom) {
    skipDepth_ = 1;
    truncated();
    return false;
  }
  return true;
}

Record& Record::beginObject(std::string_view k) {
  if (!enterNested()) return *this;
  key(k);
  fields_.push_back('{');
  afterOpen_ = true;
  return *this;
}

Record& Record::endObject() {
  if (skipping()) {
    --skipDepth_;
    return *this;
  }
  fields_.push_back('}');
  // Needed after an empty object, where the flag is still set and the next key would otherwise get
  // no comma.
  afterOpen_ = false;
  return *this;
}

Record& Record::beginArray(std::string_view k) {
  if (!enterNested()) return *this;
  key(k);
  fields_.push_back('[');
  afterOpen_ = true;
  return *this;
}

Record& Record::beginElement() {
  if (!enterNested()) return *this;
  // An element has no key, so key() cannot place its comma.
  if (!afterOpen_) fields_.push_back(',');
  fields_.push_back('{');
  afterOpen_ = true;
  return *this;
}

Record& Record::endArray() {
  if (skipping()) {
    --skipDepth_;
    return *this;
  }
  fields_.push_back(']');
  afterOpen_ = false;
  return *this;
}

}  // namespace trelmo::trace
