// Raw SDP records read into what the bridge asks of them.
#include "bluetooth/sdp/sdp_record.h"

#include <gtest/gtest.h>

#include "sdp_blobs.h"

namespace trelmo::testing {
namespace {

using namespace sdp_blob;

// Each row pairs a blob with the three things a parsed record must yield. Classes are expected as
// 16-bit values whatever width they were encoded in, so 0x1101 comes back the same from a 16-bit
// or a 128-bit UUID. The vendor row uses 0x12345678 on the base UUID tail, which does not fit in
// 16 bits.
TEST(SdpRecord, ClassesChannelAndNameOfAWellFormedRecord) {
  struct Row {
    const char* what;
    std::string blob;
    std::vector<std::uint16_t> classes;
    std::optional<std::uint8_t> channel;
    std::optional<std::string> name;
  };
  const Row rows[] = {
      {"SPP as a 16-bit UUID", serialRecord("VELTORA", 3, uuid16(0x1101)), {0x1101}, 3, "VELTORA"},
      {"SPP on the base UUID", serialRecord("Robot", 30, uuid128(0x1101)), {0x1101}, 30, "Robot"},
      {"a 32-bit UUID", serialRecord("OBEX", 12, uuid32(0x1105)), {0x1105}, 12, "OBEX"},
      {"L2CAP only: no channel",
       seq({u16(0x0001), seq({uuid16(0x1124)}), u16(0x0004), seq({seq({uuid16(0x0100), u16(17)})})}),
       {0x1124},
       std::nullopt,
       std::nullopt},
      {"a vendor's 128-bit class is left out, the SPP class kept",
       seq({u16(0x0001),
            seq({bytes({0x1C, 0x12, 0x34, 0x56, 0x78, 0, 0, 0x10, 0, 0x80, 0, 0, 0x80, 0x5F, 0x9B, 0x34,
                        0xFB}),
                 uuid16(0x1101)})}),
       {0x1101},
       std::nullopt,
       std::nullopt},
      {"an empty record", seq({}), {}, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::optional<sdp::Record> record = sdp::parseRecord(row.blob);
    // Stops the whole test on a failed parse, because the checks below dereference the optional.
    ASSERT_TRUE(record);
    EXPECT_EQ(record->serviceClasses, row.classes);
    EXPECT_EQ(record->rfcommChannel, row.channel);
    EXPECT_EQ(record->serviceName, row.name);
  }
}

TEST(SdpRecord, MalformedBytesAreNoRecord) {
  const std::string good = serialRecord("VELTORA", 3, uuid16(0x1101));
  // The innermost sequence plus kMaxNesting wraps, placed inside the record's own sequence, gives
  // kMaxNesting + 2 levels. Every wrap adds two bytes and seq() writes a one-byte length, so
  // kMaxNesting must stay at or below 125 for this row to test depth and not a wrapped length.
  std::string nested = seq({});
  for (int i = 0; i < sdp::kMaxNesting; ++i) nested = seq({nested});
  // The good record is 47 bytes: a two-byte header announcing 45, then the body. Dropping or
  // adding one byte therefore breaks the outer length.
  const std::pair<const char*, std::string> rows[] = {
      {"nothing", ""},
      {"cut short by one byte", good.substr(0, good.size() - 1)},
      {"a byte after the record", good + bytes({0x00})},
      {"not a sequence", u16(1)},
      {"an attribute ID that is a UUID", seq({uuid16(0x0001), seq({})})},
      {"an ID without its value", seq({u16(0x0001)})},
      {"a length past the end", bytes({0x35, 0x10, 0x09, 0x00})},
      {"a text with a number's size", seq({u16(0x0100), bytes({0x20, 'a'})})},
      {"an unknown element type", seq({u16(0x0100), bytes({0xF8, 0x00})})},
      {"nesting past the bound", seq({u16(0x0200), nested})},
  };
  for (const auto& [what, blob] : rows) {
    EXPECT_FALSE(sdp::parseRecord(blob)) << what;
  }
}

}  // namespace
}  // namespace trelmo::testing
