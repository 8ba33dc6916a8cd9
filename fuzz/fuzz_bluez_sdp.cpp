// The BlueZ backend's reading of an SDP record, which a phone sends: libbluetooth's
// parser behind our check that the bytes are one whole sequence. Whatever the bytes, it
// never crashes or leaks; an answered record's channel is a real RFCOMM channel number,
// and reading the same bytes twice gives the same values.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bluetooth/bluez/sdp_records.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  const auto values = trelmo::bluez::readSdpRecord(bytes);
  if (!values) return 0;
  CHECK(!values->rfcommChannel || *values->rfcommChannel > 0, "channel 0");
  const auto again = trelmo::bluez::readSdpRecord(bytes);
  CHECK(again && again->rfcommChannel == values->rfcommChannel && again->name == values->name &&
            again->serviceClasses == values->serviceClasses,
        "a second reading differs");
  return 0;
}
