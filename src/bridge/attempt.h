// The connection attempt as one value.
#pragma once

#include <cstdint>
#include <optional>

namespace trelmo {

// What a host `connect` begins: a new epoch and a clean slate. The bridge's own
// re-connects (after a pairing repair, after a reset) are further runs of the same
// attempt; a host `disconnect` or the next host `connect` ends it. Delayed work of an
// attempt captures its epoch and is dropped once the epoch has moved on.
struct Attempt {
  std::int64_t epoch = 0;
  // The host reconnects on its own rather than on the user's request: no pairing repair,
  // and the adapter-off text tells the user that the host will connect by itself.
  bool autoReconnect = false;
  // The adapter was seen off at some point of the attempt.
  bool adapterWasOff = false;

  // Of the current run; every connect, the host's or the bridge's own, sets them afresh.
  bool repairDone = false;     // the stale pairing has been removed and made anew
  bool openRetried = false;    // the query or the channel open has been asked again
  bool channelOpened = false;  // this run's channel has opened
  // The status of this run's baseband page before its query; none when the link was up.
  std::optional<std::int32_t> baseConnectStatus;
  // Between runs: what the attempt waits for before its next run.
  enum class Between {
    nothing,
    linkReset,     // the link is being reset to ask the phone again
    pairingReset,  // a stale pairing was removed; the re-connect is due
  };
  Between between = Between::nothing;

  // The attempt after this one, begun by the host.
  Attempt next(bool autoReconnectNext) const {
    Attempt next;
    next.epoch = epoch + 1;
    next.autoReconnect = autoReconnectNext;
    return next;
  }

  // The same attempt under a new epoch: whatever was scheduled under the old one is
  // dropped; the host's flags stay.
  void moveOn() { ++epoch; }

  // A new run of this attempt.
  void beginRun(bool repairing, bool retried) {
    repairDone = repairing;
    openRetried = retried;
    channelOpened = false;
    baseConnectStatus.reset();
    between = Between::nothing;
  }
};

}  // namespace trelmo
