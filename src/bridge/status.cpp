// The `status` answer: what the bridge is doing, read from its fields and the stack without
// changing either.
#include <algorithm>
#include <chrono>
#include <string>

#include "bridge/bridge.h"

namespace trelmo {
namespace {

std::string_view permissionName(int authorization) {
  switch (authorization) {
    case bt::kAuthorizationAllowed:
      return "allowed";
    case bt::kAuthorizationNotDetermined:
      return "not-determined";
    case bt::kAuthorizationRestricted:
      return "restricted";
    default:
      return "denied";  // what the permission gate makes of any other value
  }
}

}  // namespace

std::string_view Bridge::phaseName() const {
  if (channel_) return channelFlag_.isChannelOpen() ? "open" : "opening";
  if (openAfterClose_) return "waiting-for-close";
  if (pendingConnect_) return "querying";
  // Between two runs the attempt has no object of its own: only its marker tells.
  if (connectedAddress_) {
    switch (attempt_.between) {
      case Attempt::Between::linkReset:
        return "re-querying";
      case Attempt::Between::pairingReset:
        return "repairing";
      case Attempt::Between::nothing:
        break;
    }
  }
  return "idle";
}

void Bridge::status(const RequestId& id) {
  Event event("status");
  event.id(id);

  // Read only: the adapter-off mark of the attempt and the permission prompt stay as they
  // are.
  const std::optional<bool> poweredOn = stack_.hostControllerPoweredOn();
  event.plainText("adapter", !poweredOn ? "none" : *poweredOn ? "on" : "off");
  event.plainText("permission", std::string(permissionName(stack_.authorization())));

  const bool scanning = !scan_.finished && scanDeadline_.has_value();
  event.boolean("scanning", scanning);
  if (scanning) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*scanDeadline_ -
                                                                            executor_.now());
    event.integer("scanEndsInMs", std::max<std::int64_t>(0, left.count()));
  }

  const std::string_view phase = phaseName();
  event.plainText("phase", std::string(phase));
  event.integer("epoch", attempt_.epoch);
  // The phone of an attempt that stands: an attempt that failed, or that a refused connect
  // ended, leaves its address behind for the channel's sake, but names no phone any more.
  if (connectedAddress_ && phase != "idle") event.text("addr", *connectedAddress_);

  const bool open = channel_ && channelFlag_.isChannelOpen();
  event.boolean("channelOpen", open);
  if (open) {
    event.text("channelAddr",
               channelAddress_.value_or(connectedAddress_.value_or(std::string())));
    event.integer("mtu", channel_->getMTU());
  }
  sink_.emit(event);
}

}  // namespace trelmo
