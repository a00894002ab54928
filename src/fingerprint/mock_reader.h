#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fingerprint/reader.h"

namespace larko::fingerprint {

/// A reader without hardware. A capture is satisfied by a simulated touch
/// (the toucher) or, with an automatic finger, by that finger after a fixed
/// pause. A template is "mock1:" followed by the finger name, so two
/// captures match exactly when their names are equal.
class MockReader final : public Reader {
 public:
  static constexpr std::uint32_t kStages = 4;
  static constexpr std::chrono::milliseconds kAutomaticCapture{300};
  static constexpr std::string_view kTemplatePrefix = "mock1:";
  static constexpr std::string_view kAnotherFinger = "That's another finger: use the same one";

  /// `automatic_finger`: the name every capture gives after
  /// `kAutomaticCapture`, without looking at touches; none or empty: captures
  /// wait for touches.
  explicit MockReader(std::optional<std::string> automatic_finger);

  /// The template of a finger name.
  static TemplateBytes template_of(std::string_view finger);

  ReaderStatus status() override;
  std::expected<TemplateBytes, ReaderError> enroll(const ProgressSink& progress,
                                                   std::chrono::milliseconds timeout) override;
  std::expected<std::optional<std::string>, ReaderError> identify(
      std::span<const GalleryEntry> gallery, std::chrono::milliseconds timeout) override;
  std::expected<void, ReaderError> delete_template(std::string_view template_bytes) override;
  ReaderHandles handles() override;

 private:
  /// Shared with the handles, which may outlive the reader.
  struct MockState {
    std::mutex lock;
    std::deque<std::string> touches;  ///< first in, first out
    bool cancelled = false;
    std::condition_variable wake;  ///< a waiting capture sleeps here
  };

  using Clock = std::chrono::steady_clock;

  /// Clears a stale cancel and marks a capture as running (the caller clears
  /// the mark when the operation ends, whatever its outcome).
  void arm();
  std::expected<std::string, ReaderError> capture(Clock::time_point deadline);

  std::optional<std::string> automatic_finger_;
  std::shared_ptr<MockState> state_ = std::make_shared<MockState>();
  std::shared_ptr<std::atomic<bool>> capturing_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace larko::fingerprint
