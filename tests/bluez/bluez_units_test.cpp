// The plain parts of the BlueZ backend: address forms, errno to status, and SDP records
// (made with libbluetooth's encoder) read back into what the bridge asks of a record.
#include <gtest/gtest.h>

#include <cerrno>

#include "bluetooth/bluez/address.h"
#include "bluetooth/bluez/sdp_records.h"
#include "bluetooth/bluez/service_record.h"
#include "bluetooth/bluez/statuses.h"
#include "canned_sdp.h"

namespace trelmo::testing {
namespace {

using bluez::bluezAddress;

TEST(BluezAddress, EitherFormInAnyCaseGivesBluezFormAndAnythingElseNothing) {
  const struct {
    const char* text;
    std::optional<std::string> bluez;
  } rows[] = {
      {"a4-c1-38-0f-22-10", "A4:C1:38:0F:22:10"}, {"A4:C1:38:0F:22:10", "A4:C1:38:0F:22:10"},
      {"a4:C1-38:0f-22:10", "A4:C1:38:0F:22:10"}, {"a4-c1-38-0f-22-1", std::nullopt},
      {"a4-c1-38-0f-22-100", std::nullopt},       {"a4-c1-38-0f-22_10", std::nullopt},
      {"a4-c1-38-0f-2g-10", std::nullopt},        {" a4-c1-38-0f-22-1", std::nullopt},
      {"a4c1-38-0f-22-10-", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(bluezAddress(row.text), row.bluez);
  }
  EXPECT_EQ(bluez::hostAddress("A4:C1:38:0F:22:10"), "a4-c1-38-0f-22-10");
  EXPECT_EQ(bluez::devicePath("/org/bluez/hci0", "A4:C1:38:0F:22:10"),
            "/org/bluez/hci0/dev_A4_C1_38_0F_22_10");
}

TEST(BluezStatuses, KernelErrnosMapBackToTheHciStatusTheyCameFrom) {
  const struct {
    int error;
    bt::IOReturn status;
  } rows[] = {
      {0, bt::kSuccess},
      {EHOSTDOWN, 0x04},     // page timeout: the bridge's "phone away"
      {EACCES, 0x05},        // authentication failure: a pairing the phone rejects
      {ECONNREFUSED, 0x0d},  // refused (0x0d-0x0f)
      {ETIMEDOUT, 0x08},     // connection timeout (0x08, 0x10)
      {ECONNRESET, 0x13},    // terminated (0x13-0x15)
      {EAFNOSUPPORT, bluez::kIOReturnNotReady},  // no Bluetooth in the kernel
      {ENODEV, bluez::kIOReturnNotReady},
      {EIO, bluez::kIOReturnError},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(bluez::statusFromErrno(row.error), row.status);
  }
}

TEST(BluezSdpRecords, EncodedRecordsReadBackIntoChannelNameAndClasses) {
  const struct {
    const char* what;
    CannedRecord record;
    std::optional<std::uint8_t> channel;
    std::optional<std::string> name;
    std::vector<std::uint16_t> classes;
  } rows[] = {
      {"the robot's serial port", {"VELTORA", 3, {0x1101}}, 3, "VELTORA", {0x1101}},
      {"object push", {"OBEX Object Push", 12, {0x1105}}, 12, "OBEX Object Push", {0x1105}},
      {"a 128-bit class", {"Serial", 30, {0x1101}, true}, 30, "Serial", {0x1101}},
      {"no name", {std::nullopt, 5, {0x1101, 0x1200}}, 5, std::nullopt, {0x1101, 0x1200}},
      {"L2CAP only", {"AVRCP", std::nullopt, {0x110e}}, std::nullopt, "AVRCP", {0x110e}},
      {"Cyrillic name", {"Робот", 7, {}}, 7, "Робот", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::optional<bluez::SdpRecordValues> values =
        bluez::readSdpRecord(encodeRecord(row.record));
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(values->rfcommChannel, row.channel);
    EXPECT_EQ(values->name, row.name);
    EXPECT_EQ(values->serviceClasses, row.classes);
  }
}

TEST(BluezSdpRecords, ARecordAsTheBridgeSeesIt) {
  const auto values = bluez::readSdpRecord(encodeRecord({"VELTORA", 3, {0x1101}}));
  ASSERT_TRUE(values.has_value());
  const auto record = bluez::makeServiceRecord(*values);
  std::uint8_t channel = 0;
  EXPECT_EQ(record->getRFCOMMChannelID(channel), bt::kSuccess);
  EXPECT_EQ(channel, 3);
  EXPECT_TRUE(record->hasServiceFromArray({0x1105, 0x1101}));
  EXPECT_FALSE(record->hasServiceFromArray({0x1105}));

  const auto l2capOnly = bluez::makeServiceRecord(
      *bluez::readSdpRecord(encodeRecord({"AVRCP", std::nullopt, {0x110e}})));
  EXPECT_NE(l2capOnly->getRFCOMMChannelID(channel), bt::kSuccess);
}

TEST(BluezSdpRecords, BytesThatAreNoRecordGiveNothing) {
  EXPECT_EQ(bluez::readSdpRecord({}), std::nullopt);
  // A sequence header that promises more than there is.
  EXPECT_EQ(bluez::readSdpRecord({0x35, 0x40, 0x09, 0x00}), std::nullopt);
  // Attribute IDs out of order (0x0100 before 0x0004).
  EXPECT_EQ(bluez::readSdpRecord(
                {0x35, 0x0a, 0x09, 0x01, 0x00, 0x25, 0x00, 0x09, 0x00, 0x04, 0x35, 0x00}),
            std::nullopt);
  // A data element alternative, which libbluetooth leaks.
  EXPECT_EQ(bluez::readSdpRecord({0x35, 0x08, 0x09, 0x00, 0x04, 0x3d, 0x03, 0x19, 0x01, 0x00}),
            std::nullopt);
  // The same list with a sequence instead is a record (with no RFCOMM channel).
  EXPECT_NE(bluez::readSdpRecord({0x35, 0x08, 0x09, 0x00, 0x04, 0x35, 0x03, 0x19, 0x01, 0x00}),
            std::nullopt);
  std::vector<std::uint8_t> cut = encodeRecord({"VELTORA", 3, {0x1101}});
  cut.pop_back();
  EXPECT_EQ(bluez::readSdpRecord(cut), std::nullopt);
}

}  // namespace
}  // namespace trelmo::testing
