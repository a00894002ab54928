#include "shell/sidecar.h"

#include <thread>

namespace larko {

void Sidecar::stop(std::chrono::milliseconds grace) {
  stopping_.store(true);
  std::lock_guard guard(lock_);
  std::unique_ptr<AgentChild> child = std::move(child_);
  if (!child) return;
  child->close_input();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    if (child->has_ended().value_or(false)) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  child->kill();
}

std::uint64_t Sidecar::accepted_generation() {
  // An agent being stopped is no longer accepted, and the window's thread
  // must not wait for the lock that `stop` holds for seconds.
  if (stopping_.load()) return 0;
  // Read before the lock: a child started in between is accepted only by the
  // next call.
  const std::uint64_t g = generation_.load();
  {
    std::lock_guard guard(lock_);
    if (!child_) return 0;
    std::optional<bool> ended = child_->has_ended();
    if (!ended || *ended) return 0;
  }
  return proven_generation_.load() == g ? g : 0;
}

std::uint64_t Sidecar::started(std::unique_ptr<AgentChild> child) {
  {
    std::lock_guard guard(lock_);
    child_ = std::move(child);
  }
  return generation_.fetch_add(1) + 1;
}

void Sidecar::ended() { generation_.fetch_add(1); }

bool Sidecar::child_gone() {
  std::lock_guard guard(lock_);
  if (!child_) return true;
  if (child_->has_ended().value_or(false)) {
    child_.reset();
    return true;
  }
  return false;
}

}  // namespace larko
