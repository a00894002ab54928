#include "core/thread_group.h"

#include <pthread.h>

#include <memory>

namespace larko {

std::expected<void, std::string> ThreadGroup::start(std::string_view name, Work work) {
  std::lock_guard guard(lock_);
  if (stop_.stop_requested()) return std::unexpected(std::string("the shell is stopping"));
  // Join what has ended, so that a long day of commands keeps no threads.
  std::erase_if(members_, [](const Member& member) { return *member.done; });
  auto done = std::make_shared<bool>(false);
  try {
    // The thread's own stop token is not used: the group's stop is the one.
    std::jthread thread([this, work = std::move(work), done, token = stop_.get_token(),
                         name = std::string(name.substr(0, 15))] {
      pthread_setname_np(pthread_self(), name.c_str());
      work(token);
      std::lock_guard finished(lock_);
      *done = true;
    });
    members_.push_back({std::move(thread), std::move(done)});
    return {};
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

void ThreadGroup::stop_and_join() {
  stop_.request_stop();
  std::list<Member> members;
  {
    std::lock_guard guard(lock_);
    members.swap(members_);
  }
  for (Member& member : members) member.thread.join();
}

}  // namespace larko
