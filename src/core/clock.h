#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace larko {

/// The one clock of the shell's loops: monotonic time, and a sleep that a
/// stop cuts short. Loops take a Clock& so that their schedules are checked
/// with FakeClock, without waiting.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() = 0;
  /// The wall clock, for what is written down (names, log lines), never
  /// for how long something takes.
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  /// Sleeps for `duration`, or less when `stop` is requested. True when it
  /// slept the whole time.
  virtual bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

/// The steady clock and real sleeps, woken by the stop at once.
class SystemClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() override {
    return std::chrono::system_clock::now();
  }
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
    std::mutex lock;
    std::condition_variable_any woken;
    std::unique_lock guard(lock);
    return !woken.wait_for(guard, stop, duration, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace larko
