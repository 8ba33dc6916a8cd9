#include "bluetooth/bluez/sdp_records.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace trelmo::bluez {
namespace {

// The 16-bit form of a UUID in the Bluetooth base range, or nullopt.
std::optional<std::uint16_t> uuid16Of(uuid_t uuid) {
  if (uuid.type == SDP_UUID128 && !sdp_uuid128_to_uuid(&uuid)) return std::nullopt;
  if (uuid.type == SDP_UUID16) return uuid.value.uuid16;
  if (uuid.type == SDP_UUID32 && uuid.value.uuid32 <= std::numeric_limits<std::uint16_t>::max())
    return static_cast<std::uint16_t>(uuid.value.uuid32);
  return std::nullopt;
}

std::optional<std::string> textOf(const sdp_data_t* data) {
  if (!data) return std::nullopt;
  switch (data->dtd) {
    case SDP_TEXT_STR8:
    case SDP_TEXT_STR16:
    case SDP_TEXT_STR32:
      break;
    default:
      return std::nullopt;
  }
  if (!data->val.str) return std::nullopt;
  // libbluetooth ends the text it read with a NUL; phones often send one of their own.
  return std::string(data->val.str);
}

// SDP data element types (the top five bits of an element's first byte).
enum ElementType : std::uint8_t {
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
// How deep sequences may nest in a record a phone sends; real ones go three or four deep.
constexpr int kMaxNesting = 16;

// The end of the well-formed data element at `pos` (its header, its size and, for a
// sequence, every element inside fitting exactly), or nullopt.
std::optional<std::size_t> elementEnd(const std::vector<std::uint8_t>& bytes, std::size_t pos,
                                      std::size_t end, int depth) {
  if (pos >= end || depth > kMaxNesting) return std::nullopt;
  const std::uint8_t type = bytes[pos] >> 3;
  const std::uint8_t sizeIndex = bytes[pos] & 0x07;
  ++pos;
  std::size_t length = 0;
  switch (type) {
    case kNil:
      if (sizeIndex != 0) return std::nullopt;
      return pos;
    case kBoolean:
      length = 1;
      if (sizeIndex != 0) return std::nullopt;
      break;
    case kUnsigned:
    case kSigned:
      if (sizeIndex > 4) return std::nullopt;
      length = std::size_t{1} << sizeIndex;
      break;
    case kUuid:
      if (sizeIndex != 1 && sizeIndex != 2 && sizeIndex != 4) return std::nullopt;
      length = std::size_t{1} << sizeIndex;
      break;
    case kText:
    case kSequence:
    case kUrl: {
      if (sizeIndex < 5) return std::nullopt;
      const std::size_t lengthBytes = std::size_t{1} << (sizeIndex - 5);
      if (end - pos < lengthBytes) return std::nullopt;
      for (std::size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | bytes[pos + i];
      pos += lengthBytes;
      break;
    }
    default:
      return std::nullopt;
  }
  if (end - pos < length) return std::nullopt;
  const std::size_t elementEndPos = pos + length;
  if (type == kSequence) {
    while (pos < elementEndPos) {
      const std::optional<std::size_t> next = elementEnd(bytes, pos, elementEndPos, depth + 1);
      if (!next) return std::nullopt;
      pos = *next;
    }
  }
  return elementEndPos;
}

// Whether `bytes` is exactly one attribute list as SDP defines it: a sequence of 16-bit
// attribute IDs in ascending order, each followed by one well-formed value, with no data
// element alternative anywhere. libbluetooth 5.66 reads a list cut short as far as it goes
// (a record with fewer services must not pass for the phone's), and leaks what it read of
// malformed lists and of every alternative (found by fuzz/fuzz_bluez_sdp.cpp); serial
// port records use sequences only, so a record with an alternative is dropped.
bool isWellFormedAttributeList(const std::vector<std::uint8_t>& bytes) {
  constexpr std::uint8_t kAttributeIdHeader = (kUnsigned << 3) | 1;  // a 16-bit unsigned
  if (bytes.empty() || (bytes[0] >> 3) != kSequence) return false;
  const std::optional<std::size_t> listEnd = elementEnd(bytes, 0, bytes.size(), 0);
  if (!listEnd || *listEnd != bytes.size()) return false;
  std::size_t pos = 1 + (std::size_t{1} << ((bytes[0] & 0x07) - 5));
  std::optional<std::uint16_t> previous;
  while (pos < bytes.size()) {
    if (bytes[pos] != kAttributeIdHeader || bytes.size() - pos < 3) return false;
    const auto id = static_cast<std::uint16_t>((bytes[pos + 1] << 8) | bytes[pos + 2]);
    if (previous && id <= *previous) return false;
    previous = id;
    const std::optional<std::size_t> valueEnd = elementEnd(bytes, pos + 3, bytes.size(), 1);
    if (!valueEnd) return false;
    pos = *valueEnd;
  }
  return true;
}

}  // namespace

std::optional<SdpRecordValues> readSdpRecord(const std::vector<std::uint8_t>& bytes) {
  if (!isWellFormedAttributeList(bytes) ||
      bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::nullopt;
  int scanned = 0;
  sdp_record_t* record = sdp_extract_pdu(bytes.data(), static_cast<int>(bytes.size()), &scanned);
  if (!record) return std::nullopt;

  SdpRecordValues values;
  sdp_list_t* protocols = nullptr;
  if (sdp_get_access_protos(record, &protocols) == 0) {
    const int channel = sdp_get_proto_port(protocols, RFCOMM_UUID);
    if (channel > 0 && channel <= std::numeric_limits<std::uint8_t>::max())
      values.rfcommChannel = static_cast<std::uint8_t>(channel);
    for (sdp_list_t* p = protocols; p; p = p->next)
      sdp_list_free(static_cast<sdp_list_t*>(p->data), nullptr);
    sdp_list_free(protocols, nullptr);
  }
  values.name = textOf(sdp_data_get(record, SDP_ATTR_SVCNAME_PRIMARY));
  sdp_list_t* classes = nullptr;
  if (sdp_get_service_classes(record, &classes) == 0) {
    for (sdp_list_t* c = classes; c; c = c->next) {
      if (const std::optional<std::uint16_t> uuid = uuid16Of(*static_cast<uuid_t*>(c->data)))
        values.serviceClasses.push_back(*uuid);
    }
    sdp_list_free(classes, std::free);
  }
  sdp_record_free(record);
  return values;
}

}  // namespace trelmo::bluez
