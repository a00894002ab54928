#include "shell/page_recovery.h"

#include <algorithm>
#include <utility>

namespace larko {

using namespace std::chrono_literals;

std::string_view page_end_reason(PageEnd why) {
  switch (why) {
    case PageEnd::kCrashed:
      return "it crashed";
    case PageEnd::kMemoryLimit:
      return "it used too much memory";
    case PageEnd::kUnresponsive:
      return "it stopped responding";
    case PageEnd::kOther:
      break;
  }
  return "it was ended";
}

std::chrono::milliseconds PageRecovery::main_page_ended(PageEnd why, Clock::time_point now) {
  std::chrono::milliseconds wait;
  {
    std::lock_guard guard(lock_);
    wait = backoff_.next(now);
    pending_ = why;
    reload_at_ = now + wait;
  }
  ended_.notify_all();
  return wait;
}

std::optional<PageEnd> PageRecovery::take_ended() {
  std::lock_guard guard(lock_);
  return std::exchange(pending_, std::nullopt);
}

PageRecovery::Clock::time_point PageRecovery::reload_at() const {
  std::lock_guard guard(lock_);
  return reload_at_;
}

void PageRecovery::other_page_ended(std::string label, Clock::time_point due) {
  std::lock_guard guard(lock_);
  others_[std::move(label)] = due;
}

std::vector<std::string> PageRecovery::take_due(Clock::time_point now) {
  std::lock_guard guard(lock_);
  std::vector<std::string> due;
  for (auto it = others_.begin(); it != others_.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    due.push_back(it->first);
    it = others_.erase(it);
  }
  return due;
}

bool PageRecovery::sleep_for(std::chrono::milliseconds duration, const StopSignal& stop) {
  // The stop has its own signal: look at it between short waits on ours.
  constexpr std::chrono::milliseconds kSlice = 100ms;
  const auto end = Clock::now() + duration;
  std::unique_lock guard(lock_);
  while (!pending_ && !stop.stop_requested()) {
    const auto now = Clock::now();
    if (now >= end) return true;
    ended_.wait_for(guard, std::min<Clock::duration>(end - now, kSlice));
  }
  return false;
}

}  // namespace larko
