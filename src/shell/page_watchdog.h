#pragma once

#include <chrono>
#include <cstdint>

namespace larko {

/// How long a page that stopped answering is given before its process is
/// ended.
inline constexpr auto kUnresponsiveLimit = std::chrono::seconds(10);

/// The page process's sign of life. Once a second the window layer ticks
/// it; the watchdog says whether to ask the page a question (the value of a
/// bare expression), to wait for the answer, or to end the page's process
/// because a question has gone unanswered for `kUnresponsiveLimit`. The
/// engine's own responsiveness check needs input events, which an
/// unattended till does not get. Used on the window's thread only.
class PageWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Action { kAsk, kWait, kEnd };

  /// One tick at `now`. kAsk: ask question number `asked()`; kEnd comes
  /// once per silence.
  Action tick(Clock::time_point now);
  /// The answer to question `serial` came; an answer to an older question
  /// does not count.
  void answered(std::uint64_t serial);
  /// The answer that came back as the low byte of its question's serial
  /// (the page process's heartbeat socket): it names the latest question
  /// with that low byte.
  void answered_low_byte(std::uint8_t byte);
  /// The process ended, or a new document came: no question is open.
  void restart();

  std::uint64_t asked() const { return asked_; }
  /// The shell is ending the process for its silence.
  bool ending() const { return ending_; }

 private:
  std::uint64_t asked_ = 0, answered_ = 0;
  Clock::time_point asked_at_{};
  bool ending_ = false;
};

}  // namespace larko
