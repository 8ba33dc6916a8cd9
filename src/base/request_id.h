// The id a host may put on a command, so that it can match the answers to it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace trelmo {

// A text, or an integer that JSON carries exactly (within ±(2^53-1)); or none. An empty id
// costs nothing to make, copy or drop: commands without one pay nothing for the feature.
class RequestId {
 public:
  static constexpr std::int64_t kLargestExactInteger = (std::int64_t{1} << 53) - 1;

  RequestId() = default;
  static RequestId ofText(std::string text) { return RequestId(Value(std::move(text))); }
  static RequestId ofInteger(std::int64_t value) { return RequestId(Value(value)); }

  bool present() const { return !std::holds_alternative<std::monostate>(value_); }
  explicit operator bool() const { return present(); }

  const std::string* text() const { return std::get_if<std::string>(&value_); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value_); }

  // Hands the id over, leaving none behind: an answer is given once.
  RequestId take() { return std::exchange(*this, RequestId()); }

  friend bool operator==(const RequestId&, const RequestId&) = default;

 private:
  using Value = std::variant<std::monostate, std::string, std::int64_t>;
  explicit RequestId(Value value) : value_(std::move(value)) {}
  Value value_;
};

}  // namespace trelmo
