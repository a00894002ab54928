/*
 * Plays a reader in memory: touches queued through the toucher are taken one by one by captures,
 * which enrolment and identification are built on. Each operation first arms the reader, then
 * captures against a deadline, and clears the capturing flag on its way out. The handles hold the
 * same shared state, so another thread can feed or cancel a capture while it waits.
 */
#include "fingerprint/mock_reader.h"

#include <thread>
#include <vector>

namespace larko::fingerprint {
namespace {

/// Clears the capturing flag when an operation ends, however it ends.
struct CapturingMark {
  std::atomic<bool>& capturing;
  ~CapturingMark() { capturing.store(false); }
};

}  // namespace

MockReader::MockReader(std::optional<std::string> automatic_finger) {
  if (automatic_finger && !automatic_finger->empty())
    automatic_finger_ = std::move(automatic_finger);
}

TemplateBytes MockReader::template_of(std::string_view finger) {
  TemplateBytes bytes(kTemplatePrefix);
  bytes.append(finger);
  return bytes;
}

ReaderStatus MockReader::status() {
  return ReaderStatus{
      .model = "Mock reader",
      .format = "mock",
      .error = std::nullopt,
      .stages = kStages,
      .present = true,
      .per_till = false,
  };
}

// The old cancel is cleared before the flag goes up. The canceller does nothing while the flag is
// down, so a cancel accepted for this operation can't be wiped here.
void MockReader::arm() {
  {
    std::lock_guard lock(state_->lock);
    state_->cancelled = false;
  }
  capturing_->store(true);
}

std::expected<std::string, ReaderError> MockReader::capture(Clock::time_point deadline) {
  if (automatic_finger_) {
    std::this_thread::sleep_for(kAutomaticCapture);
    return *automatic_finger_;
  }
  std::unique_lock lock(state_->lock);
  for (;;) {
    // Checked before the touches, so a cancel wins over a queued finger, which stays queued for a
    // later capture.
    if (state_->cancelled) {
      state_->cancelled = false;
      return std::unexpected(ReaderError::cancelled());
    }
    if (!state_->touches.empty()) {
      std::string finger = std::move(state_->touches.front());
      state_->touches.pop_front();
      return finger;
    }
    // Comes after the queue check, so a touch already queued is taken even with a time-out of
    // zero. The loop also covers wake-ups that bring neither touch nor cancel.
    if (Clock::now() >= deadline) return std::unexpected(ReaderError::timeout());
    state_->wake.wait_until(lock, deadline);
  }
}

std::expected<TemplateBytes, ReaderError> MockReader::enroll(const ProgressSink& progress,
                                                             std::chrono::milliseconds timeout) {
  arm();
  // Its destructor lowers the flag on each return below, and also if the progress sink throws.
  CapturingMark mark{*capturing_};
  const Clock::time_point deadline = Clock::now() + timeout;  // one for all captures
  std::optional<std::string> first;
  std::uint32_t kept = 0;
  while (kept < kStages) {
    auto finger = capture(deadline);
    if (!finger) return std::unexpected(finger.error());
    // The first capture sets the finger to match. A different one is reported as a retry and
    // leaves the count as it is, but still uses up time.
    if (!first || *finger == *first) {
      if (!first) first = std::move(*finger);
      ++kept;
      progress(EnrollProgress{EnrollProgress::Stage{.stage = kept, .of = kStages}});
    } else {
      progress(EnrollProgress{EnrollProgress::Retry{std::string(kAnotherFinger)}});
    }
  }
  return template_of(*first);
}

std::expected<std::optional<std::string>, ReaderError> MockReader::identify(
    std::span<const GalleryEntry> gallery, std::chrono::milliseconds timeout) {
  arm();
  CapturingMark mark{*capturing_};
  auto finger = capture(Clock::now() + timeout);
  if (!finger) return std::unexpected(finger.error());
  const TemplateBytes captured = template_of(*finger);
  for (const GalleryEntry& entry : gallery) {
    if (entry.template_bytes == captured) return entry.id;
  }
  // No match is a success holding an empty id, distinct from an error.
  return std::optional<std::string>();
}

std::expected<void, ReaderError> MockReader::delete_template(std::string_view) { return {}; }

ReaderHandles MockReader::handles() {
  auto canceller = [state = state_, capturing = capturing_] {
    // Between operations a cancel leaves no trace: the next capture must
    // not fail because of it.
    if (!capturing->load()) return;
    {
      std::lock_guard lock(state->lock);
      state->cancelled = true;
    }
    // Wakes the waiting capture after the lock is released, so it can take the lock at once.
    state->wake.notify_all();
  };
  auto toucher = [state = state_](std::string_view finger) {
    {
      std::lock_guard lock(state->lock);
      state->touches.emplace_back(finger);
    }
    state->wake.notify_all();
  };
  return ReaderHandles{.canceller = std::move(canceller), .toucher = std::move(toucher)};
}

}  // namespace larko::fingerprint
