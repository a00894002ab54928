#pragma once

#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace larko {

/// Owns the long-lived threads of the shell, so that none outlives what it
/// uses: `stop_and_join` asks them to stop through the group's one stop
/// source and waits for each, and the destructor does the same. Threads
/// that ended are joined as new ones start.
class ThreadGroup {
 public:
  using Work = std::function<void(std::stop_token)>;

  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { stop_and_join(); }

  /// Runs `work` on a new thread of the group with the group's stop token.
  /// The thread carries `name` (cut to the system's 15 bytes), so that `top`,
  /// /proc and a support bundle's readers can tell the threads apart. Fails
  /// only when the system cannot make a thread, or the group is stopping.
  std::expected<void, std::string> start(std::string_view name, Work work);
  /// Asks every thread to stop and joins them. Called by the owner, never
  /// from a thread of the group.
  void stop_and_join();
  /// The group's stop: requested once stop_and_join begins.
  std::stop_token token() const { return stop_.get_token(); }

 private:
  struct Member {
    std::jthread thread;
    std::shared_ptr<bool> done;  ///< written under lock_ by the thread itself
  };
  std::stop_source stop_;
  std::mutex lock_;
  std::list<Member> members_;
};

}  // namespace larko
