/*
 * A question is open while the two serials differ; ticks then wait or, once, end the page.
 */
#include "shell/page_watchdog.h"

namespace larko {

PageWatchdog::Action PageWatchdog::tick(Clock::time_point now) {
  if (answered_ != asked_) {
    if (ending_ || now - asked_at_ < kUnresponsiveLimit) return Action::kWait;
    ending_ = true;
    return Action::kEnd;
  }
  asked_at_ = now;
  ++asked_;
  return Action::kAsk;
}

void PageWatchdog::answered(std::uint64_t serial) {
  if (serial == asked_) answered_ = serial;
}

void PageWatchdog::answered_low_byte(std::uint8_t byte) {
  // Counts back modulo 256: after 300 questions, byte 43 gives 299, byte 45 gives 45.
  answered(asked_ - static_cast<std::uint8_t>(asked_ - byte));
}

void PageWatchdog::restart() {
  // The count runs on, so a late answer misses the next question.
  answered_ = asked_;
  ending_ = false;
}

}  // namespace larko
