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

// Whether `bytes` is exactly one data element sequence, as long as its header says.
// libbluetooth reads a sequence cut short as far as it goes and answers a record; a record
// cut short must not pass for one with fewer services.
bool isWholeSequence(const std::vector<std::uint8_t>& bytes) {
  constexpr std::uint8_t kSequenceType = 6;  // the element type in the top five bits
  if (bytes.empty() || (bytes[0] >> 3) != kSequenceType) return false;
  std::size_t lengthBytes = 0;
  switch (bytes[0] & 0x07) {
    case 5:
      lengthBytes = 1;
      break;
    case 6:
      lengthBytes = 2;
      break;
    case 7:
      lengthBytes = 4;
      break;
    default:
      return false;
  }
  if (bytes.size() < 1 + lengthBytes) return false;
  std::size_t length = 0;
  for (std::size_t i = 1; i <= lengthBytes; ++i) length = (length << 8) | bytes[i];
  return bytes.size() == 1 + lengthBytes + length;
}

}  // namespace

std::optional<SdpRecordValues> readSdpRecord(const std::vector<std::uint8_t>& bytes) {
  if (!isWholeSequence(bytes) ||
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
