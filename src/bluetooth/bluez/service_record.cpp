/*
 * Answers the bridge's questions about a service record from values already parsed and stored, so
 * no call here goes back to the radio or to libbluetooth.
 */
#include "bluetooth/bluez/service_record.h"

#include <algorithm>
#include <utility>

#include "bluetooth/bluez/statuses.h"

namespace trelmo::bluez {
namespace {

class Record final : public bt::ServiceRecord {
 public:
  explicit Record(SdpRecordValues values) : values_(std::move(values)) {}

  bt::IOReturn getRFCOMMChannelID(std::uint8_t& channelID) const override {
    // Returns before channelID is written, so the caller's variable keeps its old value and only
    // the status tells that there is no channel.
    if (!values_.rfcommChannel) return kIOReturnNotOpen;
    channelID = *values_.rfcommChannel;
    return bt::kSuccess;
  }

  std::optional<std::string> getServiceName() const override { return values_.name; }

  // One match is enough: with classes {1, 2}, asking for {3, 2} gives true. An empty request gives
  // false.
  bool hasServiceFromArray(const std::vector<std::uint16_t>& uuid16s) const override {
    return std::any_of(uuid16s.begin(), uuid16s.end(), [this](std::uint16_t uuid) {
      return std::find(values_.serviceClasses.begin(), values_.serviceClasses.end(), uuid) !=
             values_.serviceClasses.end();
    });
  }

 private:
  SdpRecordValues values_;
};

}  // namespace

std::shared_ptr<bt::ServiceRecord> makeServiceRecord(SdpRecordValues values) {
  return std::make_shared<Record>(std::move(values));
}

}  // namespace trelmo::bluez
