// A raw SDP service record, as a platform hands it over (Windows' WSALookupService blob,
// a BlueZ record's bytes), read into what the bridge asks of a record: the service class
// UUIDs, the RFCOMM channel and the service name. Plain C++, no platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelmo::sdp {

// What one record offers the bridge.
struct Record {
  // The service class ID list (attribute 0x0001), as 16-bit UUIDs: 32-bit and 128-bit
  // UUIDs on the Bluetooth base UUID are shortened; other 128-bit UUIDs are left out.
  std::vector<std::uint16_t> serviceClasses;
  // The RFCOMM server channel of the protocol descriptor list (attribute 0x0004).
  std::optional<std::uint8_t> rfcommChannel;
  // The service name in the primary language (attribute 0x0100), as its bytes.
  std::optional<std::string> serviceName;
};

// The deepest nesting of data element sequences read; deeper records are malformed.
inline constexpr int kMaxNesting = 8;

// Reads one record: a data element sequence of attribute ID (16-bit unsigned) and value
// pairs. Nothing when the bytes are not one well-formed record (a length past the end, an
// attribute ID of another type, bytes after the record, nesting past kMaxNesting).
// Attributes not listed above are skipped; a listed attribute of an unexpected shape is
// taken as absent.
std::optional<Record> parseRecord(std::string_view bytes);

}  // namespace trelmo::sdp
