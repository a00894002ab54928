#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace larko {

/// "[start] {ms} ms: {what}", the time in whole milliseconds (rounded down,
/// never below 0).
std::string start_trace_line(std::chrono::nanoseconds since_start, std::string_view what);

/// When the process started, read from the text of /proc/self/stat: its
/// 22nd field, in clock ticks since boot, as time since boot. Nothing when
/// the text cannot be read so. The second field (the program's name in
/// parentheses) may itself hold spaces and parentheses.
std::optional<std::chrono::nanoseconds> process_start_from_stat(std::string_view stat,
                                                                long ticks_per_second);

/// The shell's start-up timeline, for people finding where the time goes:
/// when on, each moment is one line on standard error the first time it is
/// marked, with the time since the process started. Off, marking costs one
/// test of a flag. Thread-safe.
class StartTrace {
 public:
  using Now = std::function<std::chrono::nanoseconds()>;
  using Write = std::function<void(std::string_view line)>;

  /// Off.
  StartTrace() = default;
  /// On: times are `now()` less `origin`, lines go to `write` (without
  /// their line feed); the first, written here, is the process start at 0.
  StartTrace(std::chrono::nanoseconds origin, Now now, Write write);

  /// On when LARKO_TRACE_START is "1": the process's start from
  /// /proc/self/stat, the boot-time clock, standard error.
  static StartTrace from_environment(const std::optional<std::string>& setting);

  bool on() const { return on_; }
  /// Writes the line for `what` unless it was marked before.
  void mark(std::string_view what);

 private:
  bool on_ = false;
  std::chrono::nanoseconds origin_{};
  Now now_;
  Write write_;
  std::mutex lock_;
  std::set<std::string, std::less<>> marked_;
};

}  // namespace larko
