#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace larko {

/// Waits that grow while failures follow each other: `first`, then doubling
/// up to `longest`, and `first` again once an attempt lasted more than
/// `stable`. Shared by whatever retries on its own: the agent's restarts,
/// the reloads of ended pages, failed installations.
class Backoff {
 public:
  using Clock = std::chrono::steady_clock;
  struct Policy {
    std::chrono::milliseconds first, longest, stable;
  };

  explicit constexpr Backoff(Policy policy) : policy_(policy) {}

  /// The wait after an attempt that lasted `lasted` and failed.
  std::chrono::milliseconds after_attempt(Clock::duration lasted) {
    if (!started_ || lasted > policy_.stable)
      wait_ = policy_.first;
    else
      wait_ = std::min(wait_ * 2, policy_.longest);
    started_ = true;
    return wait_;
  }

  /// The wait after a failure at `now`, the attempt counted from the end of
  /// the wait before it.
  std::chrono::milliseconds next(Clock::time_point now) {
    const Clock::duration lasted = last_ ? now - (*last_ + wait_) : Clock::duration::max();
    last_ = now;
    return after_attempt(lasted);
  }

  /// Forgets the failures: the next wait is `first` again.
  void reset() {
    last_.reset();
    started_ = false;
    wait_ = std::chrono::milliseconds(0);
  }

 private:
  Policy policy_;
  std::optional<Clock::time_point> last_;
  bool started_ = false;
  std::chrono::milliseconds wait_{0};
};

}  // namespace larko
