#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace larko {

/// The running device agent as the sidecar sees it. The real one wraps a
/// child process; tests use a fake.
class AgentChild {
 public:
  virtual ~AgentChild() = default;
  /// true: ended; false: runs; nothing: its state cannot be read.
  virtual std::optional<bool> has_ended() = 0;
  /// Closes the shell's end of the child's standard input.
  virtual void close_input() = 0;
  /// Kills the child with a signal it cannot catch and lets it go without
  /// waiting (it is reaped in the background).
  virtual void kill() = 0;
};

/// The shared handle on the device agent: one per shell process, shared by
/// the start-up sequence, commands, the navigation watcher, the supervisor
/// and probe threads, the updater and the exit handler.
class Sidecar {
 public:
  /// +1 when a child starts, +1 again when it is seen to end: odd while one
  /// runs; 0 never names a child.
  std::atomic<std::uint64_t> generation{0};
  /// The generation whose service last answered with a valid proof; 0 after
  /// an answer without one.
  std::atomic<std::uint64_t> proven_generation{0};
  std::atomic<std::uint64_t> navigation_token{0};
  std::atomic<std::uint64_t> page_token{0};
  /// The till service port; 0 means not known.
  std::atomic<std::uint16_t> port{0};
  /// Once set no child is started again.
  std::atomic<bool> stopping{false};

  /// Stops the device agent for good: closes its input and kills it when it
  /// has not ended after `grace`. Holds the child lock throughout.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  /// The current generation when a child runs and has proven itself, else 0.
  std::uint64_t accepted_generation();

  /// True exactly for http addresses on host 127.0.0.1 with an explicit port
  /// equal to `port` (when that is known).
  bool is_own_service_url(std::string_view address) const;

  /// The supervisor's side: stores a new child (releasing any earlier one).
  void set_child(std::unique_ptr<AgentChild> child);

  /// The supervisor's watch: looks at the child once under the lock. Gives
  /// true when there is none any more (taken by `stop`, or it ended and was
  /// released here), false while it runs or its state cannot be read.
  bool child_gone();

 private:
  std::mutex lock_;
  std::unique_ptr<AgentChild> child_;
};

}  // namespace larko
