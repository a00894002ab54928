#include "core/thread_group.h"

#include <atomic>

namespace larko {

void StopSignal::request_stop() {
  {
    std::lock_guard guard(lock_);
    stop_ = true;
  }
  woken_.notify_all();
}

bool StopSignal::stop_requested() const {
  std::lock_guard guard(lock_);
  return stop_;
}

bool StopSignal::sleep_for(std::chrono::milliseconds duration) const {
  std::unique_lock guard(lock_);
  return !woken_.wait_for(guard, duration, [this] { return stop_; });
}

std::expected<void, std::string> ThreadGroup::start(std::function<void()> work) {
  std::lock_guard guard(lock_);
  if (signal_.stop_requested()) return std::unexpected(std::string("the shell is stopping"));
  // Join what has ended, so that a long day of commands keeps no threads.
  for (auto it = members_.begin(); it != members_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = members_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([work = std::move(work), done] {
      work();
      done->store(true);
    });
    members_.push_back({std::move(thread), std::move(done)});
    return {};
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

void ThreadGroup::stop_and_join() {
  signal_.request_stop();
  std::list<Member> members;
  {
    std::lock_guard guard(lock_);
    members.swap(members_);
  }
  for (Member& member : members) member.thread.join();
}

}  // namespace larko
