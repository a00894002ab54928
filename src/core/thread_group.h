#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace larko {

/// The stop request of a ThreadGroup: its threads sleep on it and wake as
/// soon as a stop is asked for.
class StopSignal {
 public:
  void request_stop();
  bool stop_requested() const;
  /// Sleeps for `duration`, or less when a stop is asked for. True when it
  /// slept the whole time.
  bool sleep_for(std::chrono::milliseconds duration) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable woken_;
  bool stop_ = false;
};

/// Owns the long-lived threads of the shell, so that none outlives what it
/// uses: `stop_and_join` asks them to stop and waits for each, and the
/// destructor does the same. Threads that ended are joined as new ones start.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { stop_and_join(); }

  /// Runs `work` on a new thread of the group. Fails only when the system
  /// cannot make a thread, or the group is stopping.
  std::expected<void, std::string> start(std::function<void()> work);
  /// Asks every thread to stop (their sleeps on signal() end) and joins them.
  /// Called by the owner, never from a thread of the group.
  void stop_and_join();
  const StopSignal& signal() const { return signal_; }

 private:
  struct Member {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  StopSignal signal_;
  std::mutex lock_;
  std::list<Member> members_;
};

}  // namespace larko
