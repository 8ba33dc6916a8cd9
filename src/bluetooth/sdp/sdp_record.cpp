#include "bluetooth/sdp/sdp_record.h"

#include <array>

namespace trelmo::sdp {
namespace {

// Data element types (the top five bits of the descriptor byte).
enum Type : std::uint8_t {
  kNil = 0,
  kUnsigned = 1,
  kSigned = 2,
  kUuid = 3,
  kText = 4,
  kBoolean = 5,
  kSequence = 6,
  kAlternative = 7,
  kUrl = 8,
};

constexpr std::uint16_t kServiceClassIdList = 0x0001;
constexpr std::uint16_t kProtocolDescriptorList = 0x0004;
constexpr std::uint16_t kPrimaryServiceName = 0x0100;
constexpr std::uint16_t kRfcommUuid = 0x0003;

// The Bluetooth base UUID's last 12 bytes (00000000-0000-1000-8000-00805F9B34FB).
constexpr std::array<std::uint8_t, 12> kBaseUuidTail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                       0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

// One data element: its type and its content bytes.
struct Element {
  Type type = kNil;
  std::string_view content;
};

std::uint64_t bigEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (const char c : bytes) value = (value << 8) | static_cast<std::uint8_t>(c);
  return value;
}

// Takes the next element off the front of `bytes`; nothing when it does not fit.
std::optional<Element> take(std::string_view& bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto descriptor = static_cast<std::uint8_t>(bytes[0]);
  bytes.remove_prefix(1);
  const auto type = static_cast<Type>(descriptor >> 3);
  const std::uint8_t sizeIndex = descriptor & 0x07;
  if (type > kUrl) return std::nullopt;
  std::size_t length = 0;
  if (type == kNil) {
    if (sizeIndex != 0) return std::nullopt;
  } else if (sizeIndex <= 4) {
    length = std::size_t{1} << sizeIndex;  // 1, 2, 4, 8 or 16 bytes
    // Texts, sequences and URLs carry a length field; these sizes are for numbers.
    if (type == kText || type == kSequence || type == kAlternative || type == kUrl) {
      return std::nullopt;
    }
    if (type == kBoolean && sizeIndex != 0) return std::nullopt;
    if (type == kUuid && sizeIndex != 1 && sizeIndex != 2 && sizeIndex != 4) return std::nullopt;
  } else {
    const std::size_t lengthBytes = std::size_t{1} << (sizeIndex - 5);  // 1, 2 or 4
    if (bytes.size() < lengthBytes) return std::nullopt;
    length = static_cast<std::size_t>(bigEndian(bytes.substr(0, lengthBytes)));
    bytes.remove_prefix(lengthBytes);
    if (type != kText && type != kSequence && type != kAlternative && type != kUrl) {
      return std::nullopt;
    }
  }
  if (bytes.size() < length) return std::nullopt;
  Element element{type, bytes.substr(0, length)};
  bytes.remove_prefix(length);
  return element;
}

// Whether `element` and every element inside it are well formed, `depth` sequences deep.
bool wellFormed(const Element& element, int depth) {
  if (element.type != kSequence && element.type != kAlternative) return true;
  if (depth >= kMaxNesting) return false;
  std::string_view rest = element.content;
  while (!rest.empty()) {
    const std::optional<Element> inner = take(rest);
    if (!inner || !wellFormed(*inner, depth + 1)) return false;
  }
  return true;
}

// The elements of a sequence, in order (the sequence was checked well formed).
std::vector<Element> items(const Element& sequence) {
  std::vector<Element> out;
  std::string_view rest = sequence.content;
  while (!rest.empty()) out.push_back(*take(rest));
  return out;
}

// A UUID element as a 16-bit UUID, when it is one or stands for one on the base UUID.
std::optional<std::uint16_t> uuid16(const Element& element) {
  if (element.type != kUuid) return std::nullopt;
  const std::string_view c = element.content;
  if (c.size() == 2) return static_cast<std::uint16_t>(bigEndian(c));
  if (c.size() == 4) {
    const std::uint64_t value = bigEndian(c);
    if (value > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  }
  // 16 bytes: 0000xxxx-0000-1000-8000-00805F9B34FB.
  if (bigEndian(c.substr(0, 2)) != 0) return std::nullopt;
  for (std::size_t i = 0; i < kBaseUuidTail.size(); ++i) {
    if (static_cast<std::uint8_t>(c[4 + i]) != kBaseUuidTail[i]) return std::nullopt;
  }
  return static_cast<std::uint16_t>(bigEndian(c.substr(2, 2)));
}

std::vector<std::uint16_t> serviceClasses(const Element& value) {
  std::vector<std::uint16_t> out;
  if (value.type != kSequence) return out;
  for (const Element& e : items(value)) {
    if (const auto id = uuid16(e)) out.push_back(*id);
  }
  return out;
}

// The channel of the first RFCOMM protocol descriptor: a sequence (UUID 0x0003, channel).
// A list of alternatives (additional protocol lists) is not looked into.
std::optional<std::uint8_t> rfcommChannel(const Element& value) {
  if (value.type != kSequence) return std::nullopt;
  for (const Element& descriptor : items(value)) {
    if (descriptor.type != kSequence) continue;
    const std::vector<Element> parts = items(descriptor);
    if (parts.size() < 2 || uuid16(parts[0]) != kRfcommUuid) continue;
    if (parts[1].type != kUnsigned || parts[1].content.size() != 1) return std::nullopt;
    return static_cast<std::uint8_t>(parts[1].content[0]);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Record> parseRecord(std::string_view bytes) {
  const std::optional<Element> record = take(bytes);
  if (!record || !bytes.empty() || record->type != kSequence || !wellFormed(*record, 0)) {
    return std::nullopt;
  }
  Record out;
  const std::vector<Element> attributes = items(*record);
  if (attributes.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < attributes.size(); i += 2) {
    const Element& id = attributes[i];
    if (id.type != kUnsigned || id.content.size() != 2) return std::nullopt;
    const Element& value = attributes[i + 1];
    switch (static_cast<std::uint16_t>(bigEndian(id.content))) {
      case kServiceClassIdList:
        out.serviceClasses = serviceClasses(value);
        break;
      case kProtocolDescriptorList:
        out.rfcommChannel = rfcommChannel(value);
        break;
      case kPrimaryServiceName:
        if (value.type == kText) out.serviceName = std::string(value.content);
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace trelmo::sdp
