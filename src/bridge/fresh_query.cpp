// The reset of the link and the re-connect that asks the phone for its services afresh:
// after a missing service, and after the channel-open retry.
#include <chrono>
#include <string>
#include <utility>

#include "bridge/bridge.h"

namespace trelmo {

namespace {

using namespace std::chrono_literals;

// How long the link gets to start going down before the first down-poll, the interval of
// the down-polls, and how many follow the first.
constexpr Duration kFreshQueryStart = 2s;
constexpr Duration kDownPollInterval = 500ms;
constexpr int kDownPollsAfterFirst = 10;

// Both hold the bridge: the re-query must not be lost between the close and the polls.
constexpr DelayedWork kFreshQueryStartWork{"fresh-query-start", true, /*holdsBridge=*/true};
constexpr DelayedWork kDownPoll{"down-poll", true, /*holdsBridge=*/true};

}  // namespace

void Bridge::reconnectWithFreshQuery(std::shared_ptr<bt::Device> device, std::string address,
                                     bool repairing, std::int64_t epoch) {
  if (epoch == attempt_.epoch) attempt_.between = Attempt::Between::linkReset;
  if (device->isConnected()) device->closeConnection();
  // The polls check the attempt; this first step only starts them.
  after(kFreshQueryStartWork, kFreshQueryStart,
        [device = std::move(device), address = std::move(address), repairing, epoch](Bridge& self) {
          self.reconnectWhenDown(kDownPollsAfterFirst, device, address, repairing, epoch);
        });
}

void Bridge::reconnectWhenDown(int pollsLeft, std::shared_ptr<bt::Device> device,
                               std::string address, bool repairing, std::int64_t epoch) {
  // A host disconnect or a new host attempt ends the wait silently.
  afterInAttemptOf(epoch, kDownPoll, kDownPollInterval,
                   [pollsLeft, device = std::move(device), address = std::move(address), repairing,
                    epoch](Bridge& self) {
                     if (!self.connectedAddress_.has_value() || *self.connectedAddress_ != address)
                       return self.dropStale("address changed");
                     if (device->isConnected() && pollsLeft > 0) {
                       self.reconnectWhenDown(pollsLeft - 1, device, address, repairing, epoch);
                       return;
                     }
                     // Down, or out of patience: ask again anyway.
                     self.connect(address, ConnectOptions::afterReset(repairing));
                   });
}

}  // namespace trelmo
