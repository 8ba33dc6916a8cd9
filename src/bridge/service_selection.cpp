// The answer to the service query: the phone's SDP records become service entries, the
// robot app's serial channel is chosen and opened; a failed answer goes to the pairing
// repair and the adapter check first; a missing service is asked for once more.
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "policy/trelmo_logic.h"

namespace trelmo {
namespace {

// The phone's service records as entries to choose from, each noted.
std::vector<TrelmoLogic::ServiceEntry> serviceEntries(bt::Device& device, EventSink& sink) {
  auto services = device.services();
  // A list holding anything but records is not trusted at all.
  if (services) {
    for (const auto& record : *services) {
      if (!record) {
        services.reset();
        break;
      }
    }
  }
  const std::size_t count = services ? services->size() : 0;
  sink.note("соединение: служб у телефона " + std::to_string(count));

  std::vector<TrelmoLogic::ServiceEntry> entries;
  if (services) {
    const std::vector<std::uint16_t> serialPortClass{TrelmoLogic::sppServiceClassUUID16};
    entries.reserve(count);
    for (const auto& record : *services) {
      std::uint8_t channelID = 0;
      if (record->getRFCOMMChannelID(channelID) != bt::kSuccess) continue;
      std::string name = record->getServiceName().value_or(std::string());
      const bool hasSppClass = record->hasServiceFromArray(serialPortClass);
      sink.note("соединение: служба «" + name + "» на канале " + std::to_string(channelID) +
                ", класс SPP 0x1101: " + (hasSppClass ? "true" : "false"));
      entries.push_back({std::move(name), channelID, hasSppClass});
    }
  }
  return entries;
}

}  // namespace

void Bridge::sdpQueryComplete(const std::shared_ptr<bt::Device>& device, bt::IOReturn status) {
  // Only the outstanding query counts; answers of queries given up (watchdog, disconnect,
  // an earlier answer of the same query) are dropped. Two absent addresses are equal.
  if (!pendingConnect_ || !device) return;
  if (device->addressString() != pendingConnect_->addressString()) return;
  pendingConnect_.reset();

  if (status != bt::kSuccess) {
    failQuery(device, status);
    return;
  }

  const std::vector<TrelmoLogic::ServiceEntry> entries = serviceEntries(*device, sink_);

  if (const auto chosen = TrelmoLogic::chooseSppChannel(entries)) {
    sink_.note("соединение: канал SPP " + std::to_string(*chosen) + " получен опросом");
    openChannel(device, static_cast<std::uint8_t>(*chosen));
    return;
  }

  if (TrelmoLogic::shouldRequeryForMissingService(attempt_.openRetried, attempt_.repairDone) &&
      connectedAddress_) {
    // The phone's answer may predate the robot app's service: reset the link and ask
    // again from scratch, once per attempt.
    attempt_.openRetried = true;
    sink_.note("соединение: в ответе нет службы робота — сбрасываю соединение и спрашиваю заново");
    reconnectWithFreshQuery(device, *connectedAddress_, attempt_.repairDone, attempt_.epoch);
    return;
  }

  failAttempt(std::string(TrelmoLogic::noRobotServiceErrorText),
              TrelmoLogic::reasons::noRobotService, /*withRecovered=*/true, Code::noRobotService);
}

void Bridge::failQuery(const std::shared_ptr<bt::Device>& device, bt::IOReturn status) {
  if (connectedAddress_) {
    const std::string address = *connectedAddress_;
    if (repairStalePairing(device, address)) return;
  }
  if (failIfAdapterWasOff()) return;
  failAttempt("опрос служб не удался (код " + std::to_string(status) + ")",
              TrelmoLogic::reasons::queryFailed, /*withRecovered=*/true, Code::serviceQueryFailed,
              status);
}

}  // namespace trelmo
