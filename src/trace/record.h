// One trace record: a flat JSON object (with a nested object for an event, an array of
// objects for a list of service records) built field by field. The tracer puts the kind, the time
// and the attempt epoch first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.h"  // appendJsonString, for records and their kinds

namespace trelmo::trace {

// Payload bytes kept in one record with --trace-data; a longer payload keeps its first
// bytes and is marked truncated (its length is always recorded in full).
inline constexpr std::size_t kMaxDataBytesPerRecord = 48u << 10;

// The most a record's fields take, as JSON: a text that would take a record past it (or
// that alone takes more than kMaxTextFieldBytes) is cut at a character and the record is
// marked "truncated":true. With the kind, the time and the epoch a record's line stays
// under kMaxRecordBytes, however long the texts the host sends.
inline constexpr std::size_t kMaxTextFieldBytes = 64u << 10;
inline constexpr std::size_t kMaxRecordBytes = 128u << 10;
inline constexpr std::size_t kMaxFieldsBytes = kMaxRecordBytes - 1024;
// The room a nested object, array or list element needs to begin: enough for its keys,
// numbers and flags; its texts are cut to the room left like any other.
inline constexpr std::size_t kNestedRoom = 512;

class Record {
 public:
  explicit Record(std::string_view kind) : kind_(kind) {}

  // A text, cut to the bound above.
  Record& text(std::string_view key, std::string_view value);
  Record& optText(std::string_view key, const std::optional<std::string>& value);  // null if absent
  Record& integer(std::string_view key, std::int64_t value);
  Record& boolean(std::string_view key, bool value);
  Record& null(std::string_view key);
  // A JSON value this program made (a short list, say), written as it stands.
  Record& json(std::string_view key, std::string_view literal);
  // Milliseconds with three decimals, from nanoseconds.
  Record& millis(std::string_view key, std::int64_t nanoseconds);
  // Payload bytes as base64 under `key`, at most kMaxDataBytesPerRecord of them; a
  // longer payload adds "truncated":true.
  Record& data(std::string_view key, const void* bytes, std::size_t length);
  // Marks the record "truncated":true, once and at its top level, wherever a text or
  // payload in it was cut (also inside a nested object).
  Record& truncated();
  // Opens and closes one nested object. An object or element that would begin with less
  // than kNestedRoom left within the bound is left out whole, with everything written into
  // it, and the record is marked truncated: a list of any length keeps the bound too.
  Record& beginObject(std::string_view key);
  Record& endObject();
  // Opens and closes an array of objects; each element is opened by beginElement and
  // closed by endObject.
  Record& beginArray(std::string_view key);
  Record& beginElement();
  Record& endArray();
  // The tracer adds the current attempt epoch to this record (where one has begun).
  Record& inAttempt() {
    inAttempt_ = true;
    return *this;
  }

  std::string_view kind() const { return kind_; }
  bool wantsEpoch() const { return inAttempt_; }
  bool isTruncated() const { return truncated_; }
  // The fields written so far, comma-separated, without braces.
  const std::string& fields() const { return fields_; }

 private:
  void key(std::string_view key);

  std::string_view kind_;
  std::string fields_;
  // The room left for a value (of a key already written), within the record's bound.
  std::size_t roomLeft() const;

  // Within an object, array or element left out: how deep, and nothing is written.
  bool skipping() const { return skipDepth_ > 0; }
  // Begins a nested value unless there is too little room; answers whether it begins.
  bool enterNested();

  bool inAttempt_ = false;
  bool afterOpen_ = false;
  bool truncated_ = false;
  int skipDepth_ = 0;
};

// Appends milliseconds with three decimals ("12.345") from nanoseconds (cut toward zero).
void appendMillis(std::string& out, std::int64_t nanoseconds);

}  // namespace trelmo::trace
