/*
 * Carries install requests to the updater thread and the answers back. Control forwards a request
 * to the queue set as its sender, the updater takes it out with a timed wait, and the reply
 * travels through state shared with the waiting end. A request is settled once, by a reply or by
 * being dropped, and either wakes the waiter.
 */
#include "updater/control.h"

namespace larko::updater {

InstallRequest::InstallRequest() : state_(std::make_shared<State>()) {}

InstallRequest& InstallRequest::operator=(InstallRequest&& other) noexcept {
  if (this != &other) {
    // The request being overwritten is dropped first, so its waiter wakes instead of sitting out
    // its deadline.
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

InstallRequest::~InstallRequest() { drop(); }

void InstallRequest::drop() {
  if (!state_) return;
  {
    std::lock_guard guard(state_->lock);
    if (!state_->reply) state_->dropped = true;
  }
  // The state is released only after this, since the condition variable lives inside it.
  state_->changed.notify_all();
  state_.reset();
}

void InstallRequest::set_value(InstallReply reply) {
  if (!state_) return;
  {
    std::lock_guard guard(state_->lock);
    if (state_->reply || state_->dropped) return;
    state_->reply = std::move(reply);
  }
  state_->changed.notify_all();
}

InstallReplyWait InstallRequest::get_future() { return InstallReplyWait(state_); }

std::optional<InstallReply> InstallReplyWait::wait_until(
    std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  if (!state_) return std::nullopt;
  std::unique_lock guard(state_->lock);
  const auto ready = [this] { return state_->reply.has_value() || state_->dropped; };
  // The largest time point stands for no deadline and takes the untimed wait.
  if (deadline == std::chrono::steady_clock::time_point::max())
    state_->changed.wait(guard, stop, ready);
  else
    state_->changed.wait_until(guard, stop, deadline, ready);
  // Empty after a timeout, a stop or a drop.
  return state_->reply;
}

bool RequestQueue::push(InstallRequest request) {
  {
    std::lock_guard guard(lock_);
    if (stopped_) return false;
    requests_.push_back(std::move(request));
  }
  changed_.notify_one();
  return true;
}

RequestQueue::Wake RequestQueue::wait(std::chrono::steady_clock::duration timeout) {
  std::unique_lock guard(lock_);
  const bool woke =
      changed_.wait_for(guard, timeout, [this] { return stopped_ || !requests_.empty(); });
  // Checked first, so a stop wins over a timeout.
  if (stopped_) return {Wake::Kind::kStopped, std::nullopt};
  if (!woke) return {Wake::Kind::kTimeout, std::nullopt};
  InstallRequest request = std::move(requests_.front());
  requests_.pop_front();
  return {Wake::Kind::kRequest, std::move(request)};
}

void RequestQueue::stop() {
  // Declared outside the locked block, so the waiting requests are destroyed, and their waiters
  // woken, after the queue's lock is released.
  std::deque<InstallRequest> dropped;
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
    dropped.swap(requests_);
  }
  changed_.notify_all();
}

bool RequestQueue::stopped() const {
  std::lock_guard guard(lock_);
  return stopped_;
}

void Control::set_sender(std::shared_ptr<RequestQueue> sender) {
  std::lock_guard guard(lock_);
  sender_ = std::move(sender);
}

bool Control::send(InstallRequest request) {
  std::lock_guard guard(lock_);
  return sender_ && sender_->push(std::move(request));
}

bool Control::has_sender() const {
  std::lock_guard guard(lock_);
  return sender_ != nullptr;
}

}  // namespace larko::updater
