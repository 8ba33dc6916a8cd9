// What the bridge tells the trace: each new attempt epoch, and each delayed block as it is
// scheduled, runs, or finds itself stale. Without a tracer all of it is a null check.
#include <utility>

#include "bridge/bridge.h"

namespace trelmo {

using trace::Record;

namespace {

Record timerRecord(std::string_view ev, const TimerTicket& ticket) {
  Record r("timer");
  r.text("ev", ev).integer("id", ticket.id).text("name", ticket.name);
  if (ticket.epoch) r.integer("ep", *ticket.epoch);
  return r;
}

}  // namespace

TimerTicket Bridge::traceScheduled(DelayedWork work, double seconds) {
  if (!tracer_) return {};
  TimerTicket ticket{tracer_->nextId(), work.name,
                     work.ofAttempt ? std::optional<std::int64_t>(attemptEpoch_) : std::nullopt};
  tracer_->write(
      timerRecord("scheduled", ticket)
          .millis("delay_ms",
                  std::chrono::duration_cast<Duration>(FractionalSeconds(seconds)).count()));
  return ticket;
}

void Bridge::runTimer(const TimerTicket& ticket, const std::function<void(Bridge&)>& block) {
  if (!tracer_) {
    block(*this);
    return;
  }
  // Held back: written before the block's first step, or dropped with the block.
  tracer_->holdBack(timerRecord("run", ticket));
  const std::optional<TimerTicket> outer = std::exchange(firing_, ticket);
  block(*this);
  if (firing_) tracer_->releaseHeld();
  firing_ = outer;
}

void Bridge::dropStale(std::string_view why) {
  if (!tracer_ || !firing_) return;
  tracer_->discardHeld();
  tracer_->write(timerRecord("dropped", *firing_).text("why", why));
  firing_.reset();
}

void Bridge::traceEpoch(std::string_view cause, const std::string* address) {
  if (!tracer_) return;
  tracer_->setEpoch(attemptEpoch_);
  Record r("epoch");
  r.integer("ep", attemptEpoch_).text("cause", cause);
  if (address) r.text("addr", *address);
  tracer_->write(r);
}

}  // namespace trelmo
