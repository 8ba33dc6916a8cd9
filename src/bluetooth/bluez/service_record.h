// A service record of our interface over the values read from an SDP record.
#pragma once

#include <memory>

#include "bluetooth/bluetooth.h"
#include "bluetooth/bluez/sdp_records.h"

namespace trelmo::bluez {

std::shared_ptr<bt::ServiceRecord> makeServiceRecord(SdpRecordValues values);

}  // namespace trelmo::bluez
