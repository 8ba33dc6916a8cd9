// SDP records made with libbluetooth's own record encoder, as a phone's SDP server would
// send them. Plain values only: see bluetooth/bluez/sdp_records.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trelmo::testing {

struct CannedRecord {
  std::optional<std::string> name;
  std::optional<std::uint8_t> rfcommChannel;  // without: L2CAP only
  std::vector<std::uint16_t> serviceClasses;  // 16-bit UUIDs
  bool classesAs128Bit = false;               // the classes in their 128-bit form
};

std::vector<std::uint8_t> encodeRecord(const CannedRecord& record);

}  // namespace trelmo::testing
