// Work for later: every delayed block of the bridge is scheduled here, and the trace
// learns of each as it is scheduled, runs, or finds itself stale. Without a tracer the
// records are a null check.
#include <utility>

#include "bridge/bridge.h"
#include "policy/trelmo_logic.h"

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

void Bridge::after(DelayedWork work, Duration delay, Step block) {
  TimerTicket ticket = traceScheduled(work, delay);
  if (work.holdsBridge) {
    executor_.postDelayed(delay, [self = shared_from_this(), ticket, block = std::move(block)] {
      self->runTimer(ticket, block);
    });
    return;
  }
  executor_.postDelayed(delay, [weak = weak_from_this(), ticket, block = std::move(block)] {
    if (auto self = weak.lock()) self->runTimer(ticket, block);
  });
}

void Bridge::afterInAttempt(DelayedWork work, Duration delay, Step step) {
  afterInAttemptOf(attempt_.epoch, work, delay, std::move(step));
}

void Bridge::afterInAttemptOf(std::int64_t epoch, DelayedWork work, Duration delay, Step step) {
  after(work, delay, [epoch, step = std::move(step)](Bridge& self) {
    if (!self.droppedAsStale(epoch)) step(self);
  });
}

bool Bridge::droppedAsStale(std::int64_t epoch) {
  if (TrelmoLogic::isAttemptCurrent(epoch, attempt_.epoch)) return false;
  dropStale("attempt moved on");
  return true;
}

TimerTicket Bridge::traceScheduled(DelayedWork work, Duration delay) {
  if (!tracer_) return {};
  TimerTicket ticket{tracer_->nextId(), work.name,
                     work.ofAttempt ? std::optional<std::int64_t>(attempt_.epoch) : std::nullopt};
  tracer_->write(timerRecord("scheduled", ticket).millis("delay_ms", delay.count()));
  return ticket;
}

void Bridge::runTimer(const TimerTicket& ticket, const Step& block) {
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

}  // namespace trelmo
