// What every run of the bridge must satisfy, whatever the world and the host do: a trace
// of steps, events and notes (each with the channel-open flag as it stood then), and the
// check of that trace against the rules the host app relies on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel_open_flag.h"
#include "base/event.h"
#include "base/executor.h"
#include "random_scenario.h"

namespace trelmo::testing {

struct TraceEntry {
  enum class Kind { Step, Event, Note };
  double atSeconds = 0;
  Kind kind = Kind::Event;
  int step = -1;               // the step being run when this was written; -1: none
  std::optional<Event> event;  // Kind::Event
  std::string text;            // Kind::Note: the note; Kind::Step: the step described
  bool channelOpen = false;    // the channel-open flag when this was written

  std::string render() const;
};

// Records events and notes, with the step that was running and the channel-open flag.
class TraceSink final : public EventSink {
 public:
  TraceSink(const Executor& executor, const ChannelOpenFlag& flag)
      : executor_(executor), flag_(flag) {}

  void emit(const Event& event) override;
  void note(std::string_view text) override;

  // Marks the start of step `index`; everything written until endStep() belongs to it.
  void beginStep(int index, const Step& step);
  void endStep() { step_ = -1; }

  const std::vector<TraceEntry>& entries() const { return entries_; }

 private:
  TraceEntry entry(TraceEntry::Kind kind) const;

  const Executor& executor_;
  const ChannelOpenFlag& flag_;
  int step_ = -1;
  std::vector<TraceEntry> entries_;
};

// How the run ended, after the clock ran well past every limit.
struct RunEnd {
  bool channelOpen = false;
  std::size_t pendingWork = 0;
  std::optional<std::string> connectedAddress;
};

// How often a run met the situations that the rules on the host's view of an attempt
// guard, so that the seeds can be shown to reach them.
struct RuleReach {
  // A send or bytes from the phone after the host was told `closed` (no data may follow).
  int bytesAfterClosed = 0;
  // A `connected` of a host attempt begun while an earlier one was unanswered or had its
  // channel open (it must carry the attempt's own, non-empty address).
  int connectedOverEarlierAttempt = 0;
  // A host connect stopped at a gate while an earlier attempt was unanswered or had its
  // channel open (no `connected` may follow until the next host connect).
  int gateStopsOverAttempt = 0;
  // A scan started while another was running (its end must be its own inquiry's).
  int scansOverScan = 0;

  RuleReach& operator+=(const RuleReach& other) {
    bytesAfterClosed += other.bytesAfterClosed;
    connectedOverEarlierAttempt += other.connectedOverEarlierAttempt;
    gateStopsOverAttempt += other.gateStopsOverAttempt;
    scansOverScan += other.scansOverScan;
    return *this;
  }
};

// Every rule the trace breaks, one line each; empty when the run is sound. Counts the
// situations met into `reach` when given.
std::vector<std::string> checkInvariants(const RandomScenario& scenario,
                                         const std::vector<TraceEntry>& trace, const RunEnd& end,
                                         RuleReach* reach = nullptr);

}  // namespace trelmo::testing
