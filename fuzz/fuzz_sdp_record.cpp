// The SDP record reader, on bytes a phone (through the platform) could hand over. It never
// crashes or reads past the input, and what it accepts is one whole record: the bytes with
// anything after them, or cut short anywhere, are no record. A name it reports is bytes of
// the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bluetooth/sdp/sdp_record.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<trelmo::sdp::Record> record = trelmo::sdp::parseRecord(bytes);
  if (!record) return 0;
  CHECK(!trelmo::sdp::parseRecord(std::string(bytes) + '\0'), "accepted with a byte after it");
  for (const std::size_t cut : {std::size_t{0}, size / 2, size - 1}) {
    if (cut < size) CHECK(!trelmo::sdp::parseRecord(bytes.substr(0, cut)), "accepted cut short");
  }
  if (record->serviceName) {
    CHECK(bytes.find(*record->serviceName) != std::string_view::npos, "a name not in the input");
  }
  return 0;
}
