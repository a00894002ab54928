/*
 * Passes page ends from the thread that sees them to the one that loads pages, through state under
 * one mutex. An end of the main window becomes a pending reason, a reload time and a wake for the
 * sleepers; another window's end becomes a due time under its label. The reader takes each of them
 * once, with take_ended and take_due.
 */
#include "shell/page_recovery.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "shell/window_shell.h"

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

std::chrono::milliseconds PageRecovery::page_ended(std::string_view label, PageEnd why,
                                                   Clock::time_point now) {
  if (label == kMainWindow) return main_page_ended(why, now);
  std::chrono::milliseconds wait;
  {
    std::lock_guard guard(lock_);
    // Each label has its own backoff, so one window's repeated ends do not lengthen another's
    // wait.
    wait = other_backoffs_[std::string(label)].next(now);
    others_[std::string(label)] = now + wait;
  }
  return wait;
}

std::chrono::milliseconds PageRecovery::main_page_ended(PageEnd why, Clock::time_point now) {
  std::chrono::milliseconds wait;
  {
    std::lock_guard guard(lock_);
    wait = backoff_.next(now);
    pending_ = why;
    reload_at_ = now + wait;
    // The sources live on the sleepers' stacks; holding lock_ keeps them from leaving the list
    // during this loop.
    for (std::stop_source* sleeper : sleepers_) sleeper->request_stop();
  }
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
    // A due time equal to now counts as due.
    if (it->second > now) {
      ++it;
      continue;
    }
    due.push_back(it->first);
    it = others_.erase(it);
  }
  return due;
}

bool PageRecovery::sleep_for(larko::Clock& clock, std::chrono::milliseconds duration,
                             std::stop_token stop) {
  // One wake for the two reasons to end early: the stop, or the page.
  std::stop_source wake;
  std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
  {
    std::lock_guard guard(lock_);
    // Checked under the same lock that registers the sleeper, so an end is either seen here or
    // wakes it; none slips between.
    if (pending_) return false;
    sleepers_.push_back(&wake);
  }
  const bool slept = clock.sleep_for(duration, wake.get_token());
  std::lock_guard guard(lock_);
  std::erase(sleepers_, &wake);
  return slept;
}

}  // namespace larko
