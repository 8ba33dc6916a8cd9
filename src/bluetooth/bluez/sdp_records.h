// An SDP record in SDP's wire form, read with libbluetooth into the values our interface
// asks of a service record. Plain values only: the files that include libbluetooth's
// headers (<bluetooth/...>) cannot see our own bluetooth/ folder, whose names they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trelmo::bluez {

// What the bridge reads of one record.
struct SdpRecordValues {
  std::optional<std::uint8_t> rfcommChannel;  // the RFCOMM channel it offers, if any
  std::optional<std::string> name;            // the service name (0x0100), if any
  std::vector<std::uint16_t> serviceClasses;  // its 16-bit service class UUIDs (0x0001)
};

// The values of a record given as one attribute list (a data element sequence of
// attribute ID and value pairs), or nullopt when libbluetooth cannot read it.
std::optional<SdpRecordValues> readSdpRecord(const std::vector<std::uint8_t>& bytes);

}  // namespace trelmo::bluez
