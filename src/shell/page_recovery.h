#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/backoff.h"
#include "core/clock.h"

namespace larko {

/// Why a window's page process ended.
enum class PageEnd {
  kCrashed,       ///< it crashed, or something outside killed it
  kMemoryLimit,   ///< the engine ended it for using too much memory
  kUnresponsive,  ///< it gave no sign of life for 10 s and the shell ended it
  kOther,         ///< ended for another reason
};

/// The words for `why` in the shell's log lines.
std::string_view page_end_reason(PageEnd why);

/// The waits before a page is loaded again after its process ended: 1 s,
/// then doubling up to 30 s while the ends follow each other, and 1 s again
/// once a page has stayed up for a minute.
class CrashBackoff : public Backoff {
 public:
  CrashBackoff()
      : Backoff({std::chrono::seconds(1), std::chrono::seconds(30), std::chrono::seconds(60)}) {}
};

/// Hands the ends of page processes from the window's thread to the probe.
/// For the main window it shows the splash and loads the till screen again
/// once the backoff has passed; any other window (the customer display) is
/// loaded again after its wait, but only while the proven agent runs, so
/// that it never comes back from whoever else holds its address.
/// Thread-safe.
class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;

  /// The one policy for the page ends of every window (window's thread):
  /// the page process of window `label` ended at `now`. The main window's
  /// end goes to the probe, which shows the splash and loads the till
  /// screen again after the wait; any other window's page is loaded again
  /// by the probe after its wait, from the proven agent only. Gives the
  /// wait, which a shell without a probe (no configuration) waits out
  /// before it loads the page again itself.
  std::chrono::milliseconds page_ended(std::string_view label, PageEnd why, Clock::time_point now);

  /// The main window's page process ended at `now`. Returns the wait before
  /// the till screen is loaded again.
  std::chrono::milliseconds main_page_ended(PageEnd why, Clock::time_point now);
  /// The end not yet handled, taken once.
  std::optional<PageEnd> take_ended();
  /// The till screen is not loaded again before this point.
  Clock::time_point reload_at() const;

  /// The page process of window `label` (not the main window) ended; it
  /// may be loaded again from `due` on.
  void other_page_ended(std::string label, Clock::time_point due);
  /// The windows whose page may be loaded again at `now`, taken once.
  std::vector<std::string> take_due(Clock::time_point now);

  /// Sleeps on `clock` for `duration`; ends early when the main window's
  /// page ends or `stop` is requested. True when it slept the whole time.
  bool sleep_for(larko::Clock& clock, std::chrono::milliseconds duration, std::stop_token stop);

 private:
  mutable std::mutex lock_;
  /// The sleeps under way, woken when the main window's page ends.
  std::vector<std::stop_source*> sleepers_;
  std::optional<PageEnd> pending_;
  Clock::time_point reload_at_{};
  CrashBackoff backoff_;
  std::map<std::string, Clock::time_point, std::less<>> others_;
  std::map<std::string, CrashBackoff, std::less<>> other_backoffs_;
};

}  // namespace larko
