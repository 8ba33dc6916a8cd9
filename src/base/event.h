// Events written to the host, and the seam through which every part writes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/codes.h"
#include "base/request_id.h"

namespace trelmo {

// A value inside an event: a text, an integer or a boolean (or, see json(), JSON as it
// stands).
using EventValue = std::variant<std::string, std::int64_t, bool>;

// One flat event: its kind `t` and further keys in the order they were added.
struct Event {
  std::string type;
  std::vector<std::pair<std::string_view, EventValue>> fields;
  // Bit i set: the text of fields[i] needs no escaping (see plainText).
  std::uint64_t plainFields = 0;
  // Bit i set: the text of fields[i] is a JSON value, written as it stands (see json()).
  std::uint64_t jsonFields = 0;

  explicit Event(std::string t) : type(std::move(t)) {}

  // Keys are always string literals of this program, so they are held as views.
  Event& text(std::string_view key, std::string value) {
    fields.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                        std::forward_as_tuple(std::in_place_index<0>, std::move(value)));
    return *this;
  }
  // A text that holds only printable ASCII other than the quote and the backslash, such as
  // a base64 text: it is written as it stands, without looking for characters to escape.
  Event& plainText(std::string_view key, std::string value) {
    // Beyond 64 fields the text is simply escaped like any other.
    if (fields.size() < 64) plainFields |= std::uint64_t{1} << fields.size();
    return text(key, std::move(value));
  }
  Event& integer(std::string_view key, std::int64_t value) {
    fields.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                        std::forward_as_tuple(std::in_place_index<1>, value));
    return *this;
  }
  Event& boolean(std::string_view key, bool value) {
    fields.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                        std::forward_as_tuple(std::in_place_index<2>, value));
    return *this;
  }
  // A value that is no text, integer or boolean (a list, say), given as compact JSON.
  // Only the first 64 fields can be such.
  Event& json(std::string_view key, std::string literal) {
    if (fields.size() < 64) jsonFields |= std::uint64_t{1} << fields.size();
    return text(key, std::move(literal));
  }
  // `code`, the stable name of the cause.
  Event& code(Code value) { return plainText("code", std::string(codeName(value))); }
  // `id`, when the command answered carried one; nothing otherwise.
  Event& id(const RequestId& requestId) {
    if (const std::string* t = requestId.text()) return text("id", *t);
    if (const std::int64_t* i = requestId.integer()) return integer("id", *i);
    return *this;
  }

  // The value of `key`, or nullptr.
  const EventValue* find(std::string_view key) const {
    for (const auto& [k, v] : fields)
      if (k == key) return &v;
    return nullptr;
  }
};

// Where events and diagnostic notes go. The process writes them to the host; tests
// record them.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Writes one event as one line. Any thread; never fails.
  virtual void emit(const Event& event) = 0;
  // Writes one diagnostic line: a `note` event in socket mode, a plain line on
  // standard error in stdio mode. Any thread.
  virtual void note(std::string_view text) = 0;
  // Writes the `data` event of `size` bytes from the phone: {"t":"data","b64":<base64>}.
  // A sink that writes lines encodes the bytes straight into its line; this one builds the
  // event and emits it.
  virtual void emitData(const std::uint8_t* bytes, std::size_t size);
};

}  // namespace trelmo
