#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.h"

namespace larko::testing {

/// The clock of every loop test: time moves only when the code under test
/// sleeps, by exactly the sleep asked for, unless the stop was requested
/// first. `on_sleep` runs after each sleep, with the clock already moved,
/// so a test can act at a given point of a schedule.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(time_point start = {}) : now_(start) {}

  time_point now() override {
    std::lock_guard guard(lock_);
    return now_;
  }
  /// `wall` when set, else the wall clock's epoch plus the time slept.
  std::chrono::system_clock::time_point wall_now() override {
    std::lock_guard guard(lock_);
    if (wall) return *wall;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(now_.time_since_epoch()));
  }
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    {
      std::lock_guard guard(lock_);
      now_ += duration;
      sleeps_.push_back(duration);
    }
    if (on_sleep) on_sleep(duration);
    return !stop.stop_requested();
  }

  /// Moves the clock without a sleep (time passing inside a call).
  void advance(std::chrono::milliseconds duration) {
    std::lock_guard guard(lock_);
    now_ += duration;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard guard(lock_);
    return sleeps_;
  }
  void clear_sleeps() {
    std::lock_guard guard(lock_);
    sleeps_.clear();
  }

  std::function<void(std::chrono::milliseconds)> on_sleep;
  std::optional<std::chrono::system_clock::time_point> wall;

 private:
  mutable std::mutex lock_;
  time_point now_{};
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace larko::testing
