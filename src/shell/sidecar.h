#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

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
/// and probe threads, the updater and the exit handler. Its state is its
/// own; each writer has its operation: the supervisor starts and ends
/// children, the probe records which generation proved itself, `stop` ends
/// the agent for good. Thread-safe.
class Sidecar {
 public:
  // ---- The supervisor's side.

  /// A child was started: stores it (releasing any earlier one) and adds 1
  /// to the generation, which is then odd. Gives the new generation.
  std::uint64_t started(std::unique_ptr<AgentChild> child);
  /// The watch: looks at the child once under the lock. Gives true when
  /// there is none any more (taken by `stop`, or it ended and was released
  /// here), false while it runs or its state cannot be read.
  bool child_gone();
  /// The child was seen to end: adds 1 to the generation, which is then even.
  void ended();

  // ---- The probe's side.

  /// The service answered with a valid proof while `generation` ran.
  void proven(std::uint64_t generation) { proven_generation_.store(generation); }
  /// The service answered without one.
  void unproven() { proven_generation_.store(0); }

  // ---- Everyone's.

  /// +1 when a child starts, +1 again when it is seen to end: odd while one
  /// runs; 0 never names a child.
  std::uint64_t generation() const { return generation_.load(); }
  /// The generation whose service last answered with a valid proof; 0 after
  /// an answer without one.
  std::uint64_t proven_generation() const { return proven_generation_.load(); }
  /// The current generation when a child runs and has proven itself, else 0.
  std::uint64_t accepted_generation();
  /// Once true no child is started again.
  bool stopping() const { return stopping_.load(); }

  /// Stops the device agent for good: closes its input and kills it when it
  /// has not ended after `grace`. Holds the child lock throughout.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> proven_generation_{0};
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::unique_ptr<AgentChild> child_;
};

}  // namespace larko
