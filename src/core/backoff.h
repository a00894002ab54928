#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace larko {

/// Waits that grow while failures follow each other: `first`, then doubling
/// up to `longest`, and `first` again once a failure comes `stable` or more
/// after the wait before it ran out. Shared by whatever retries on its own.
class Backoff {
 public:
  using Clock = std::chrono::steady_clock;
  struct Policy {
    std::chrono::milliseconds first, longest, stable;
  };

  explicit constexpr Backoff(Policy policy) : policy_(policy) {}

  /// The wait after a failure at `now`.
  std::chrono::milliseconds next(Clock::time_point now) {
    if (!last_ || now - *last_ >= wait_ + policy_.stable)
      wait_ = policy_.first;
    else
      wait_ = std::min(wait_ * 2, policy_.longest);
    last_ = now;
    return wait_;
  }

  /// Forgets the failures: the next wait is `first` again.
  void reset() {
    last_.reset();
    wait_ = std::chrono::milliseconds(0);
  }

 private:
  Policy policy_;
  std::optional<Clock::time_point> last_;
  std::chrono::milliseconds wait_{0};
};

}  // namespace larko
