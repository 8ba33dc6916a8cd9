/*
 * Builds a record in libbluetooth's structures from plain values, serializes it to the bytes a
 * reader parses, then releases everything the library allocated.
 */
#include "canned_sdp.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>

#include <cstdlib>
#include <stdexcept>

namespace trelmo::testing {

std::vector<std::uint8_t> encodeRecord(const CannedRecord& canned) {
  sdp_record_t* record = sdp_record_alloc();
  record->handle = 0x10000;
  sdp_attr_add_new(record, SDP_ATTR_RECORD_HANDLE, SDP_UINT32, &record->handle);

  // Sized up front because the list keeps pointers into this vector, so it must not reallocate.
  std::vector<uuid_t> classes(canned.serviceClasses.size());
  sdp_list_t* classList = nullptr;
  for (std::size_t i = 0; i < classes.size(); ++i) {
    if (canned.classesAs128Bit) {
      uuid_t short16;
      sdp_uuid16_create(&short16, canned.serviceClasses[i]);
      // Puts the short value into the Bluetooth base UUID: 0x1101 becomes
      // 00001101-0000-1000-8000-00805f9b34fb.
      sdp_uuid16_to_uuid128(&classes[i], &short16);
    } else {
      sdp_uuid16_create(&classes[i], canned.serviceClasses[i]);
    }
    classList = sdp_list_append(classList, &classes[i]);
  }
  // With no classes the attribute is left out altogether.
  if (classList) sdp_set_service_classes(record, classList);

  uuid_t l2capUuid;
  uuid_t rfcommUuid;
  sdp_uuid16_create(&l2capUuid, L2CAP_UUID);
  sdp_uuid16_create(&rfcommUuid, RFCOMM_UUID);
  sdp_list_t* l2cap = sdp_list_append(nullptr, &l2capUuid);
  sdp_list_t* protocols = sdp_list_append(nullptr, l2cap);
  sdp_list_t* rfcomm = nullptr;
  sdp_data_t* channel = nullptr;
  if (canned.rfcommChannel) {
    std::uint8_t number = *canned.rfcommChannel;
    channel = sdp_data_alloc(SDP_UINT8, &number);
    rfcomm = sdp_list_append(nullptr, &rfcommUuid);
    // The result can be ignored: appending to a non-empty list keeps its head.
    sdp_list_append(rfcomm, channel);
    sdp_list_append(protocols, rfcomm);
  }
  // Lists nest three deep; channel 3 gives (((L2CAP), (RFCOMM, 3))).
  sdp_list_t* access = sdp_list_append(nullptr, protocols);
  sdp_set_access_protos(record, access);
  if (canned.name) sdp_set_info_attr(record, canned.name->c_str(), nullptr, nullptr);

  sdp_buf_t pdu{};
  if (sdp_gen_record_pdu(record, &pdu) != 0) throw std::runtime_error("sdp_gen_record_pdu");
  std::vector<std::uint8_t> bytes(pdu.data, pdu.data + pdu.data_size);
  std::free(pdu.data);

  if (channel) sdp_data_free(channel);
  // A null free function releases only the nodes, since the UUIDs are locals and the channel is
  // freed above; null lists are accepted.
  sdp_list_free(l2cap, nullptr);
  sdp_list_free(rfcomm, nullptr);
  sdp_list_free(protocols, nullptr);
  sdp_list_free(access, nullptr);
  sdp_list_free(classList, nullptr);
  sdp_record_free(record);
  return bytes;
}

}  // namespace trelmo::testing
