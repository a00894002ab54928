#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

// The seam between the biometric helper and a reader backend. A backend (the
// mock, the missing reader, a real device later) implements `Reader`; the
// helper drives it from its reader thread and reaches it from the main
// thread only through `ReaderHandles`.

namespace larko::fingerprint {

/// Template bytes as a reader gives them out and takes them back.
using TemplateBytes = std::string;

/// What "status" reports about a reader.
struct ReaderStatus {
  std::string model;
  std::string format;                ///< template format word
  std::optional<std::string> error;  ///< why the reader is not usable
  std::uint32_t stages = 0;          ///< captures one enrolment needs
  bool present = false;
  bool per_till = false;
  bool operator==(const ReaderStatus&) const = default;
};

/// Why a reader operation failed. Each kind is bound to one code word of the
/// helper protocol; `NoReader`, `Retry` and `Failed` carry a text, the others
/// have a fixed one.
struct ReaderError {
  enum class Kind { NoReader, Cancelled, Timeout, Retry, Duplicate, Failed };
  Kind kind;
  std::string text;  ///< only for the kinds that carry one

  static ReaderError no_reader(std::string reason) { return {Kind::NoReader, std::move(reason)}; }
  static ReaderError cancelled() { return {Kind::Cancelled, {}}; }
  static ReaderError timeout() { return {Kind::Timeout, {}}; }
  static ReaderError retry(std::string text) { return {Kind::Retry, std::move(text)}; }
  static ReaderError duplicate() { return {Kind::Duplicate, {}}; }
  static ReaderError failed(std::string text) { return {Kind::Failed, std::move(text)}; }

  /// The protocol's code word ("no_reader", "cancelled", ...).
  std::string_view code() const;
  /// The text sent with the code: the fixed one or the carried one.
  std::string message() const;

  bool operator==(const ReaderError&) const = default;
};

/// One step of an enrolment: a capture taken (stage k of n, k from 1) or a
/// capture refused with a text for the person at the reader.
struct EnrollProgress {
  struct Stage {
    std::uint32_t stage = 0;
    std::uint32_t of = 0;
    bool operator==(const Stage&) const = default;
  };
  struct Retry {
    std::string text;
    bool operator==(const Retry&) const = default;
  };
  std::variant<Stage, Retry> step;
  bool operator==(const EnrollProgress&) const = default;
};

/// An enrolled print among which "identify" looks for a match.
struct GalleryEntry {
  std::string id;
  TemplateBytes template_bytes;  ///< already decoded from base64url
};

using ProgressSink = std::function<void(const EnrollProgress&)>;

/// The only ways other threads reach a reader. Both callables are safe to
/// call from any thread at any time and keep what they need alive
/// themselves, so they may outlive the reader.
struct ReaderHandles {
  /// Interrupts the capture in progress, if any; does nothing otherwise.
  std::function<void()> canceller;
  /// Presents a finger to the reader; empty for readers that take no
  /// simulated touches (all but the mock).
  std::function<void(std::string_view finger)> toucher;
};

/// A reader backend. Owned and driven by one thread (the helper's reader
/// thread); operations block until they are done.
class Reader {
 public:
  virtual ~Reader() = default;

  virtual ReaderStatus status() = 0;

  /// Takes the captures of one enrolment, reporting each to `progress`, and
  /// gives the template. `timeout` counts from the start of the call and
  /// covers all captures. Fails with `Timeout` when no finger came in time,
  /// `Cancelled` when the canceller was called during a capture.
  virtual std::expected<TemplateBytes, ReaderError> enroll(const ProgressSink& progress,
                                                           std::chrono::milliseconds timeout) = 0;

  /// Takes one capture and gives the id of the first matching gallery entry,
  /// or nothing when none matches.
  virtual std::expected<std::optional<std::string>, ReaderError> identify(
      std::span<const GalleryEntry> gallery, std::chrono::milliseconds timeout) = 0;

  /// Forgets a template that enroll gave; nothing to forget is success.
  virtual std::expected<void, ReaderError> delete_template(std::string_view template_bytes) = 0;

  virtual ReaderHandles handles() = 0;
};

/// Makes the reader for a helper: (reader name, device name). Never fails;
/// a reader that cannot be had is a `MissingReader`.
using ReaderOpener =
    std::function<std::unique_ptr<Reader>(const std::string& reader, const std::string& device)>;

/// Stands in for a reader that is not available: reports the reason in its
/// status and refuses captures with `NoReader`.
class MissingReader final : public Reader {
 public:
  explicit MissingReader(std::string reason) : reason_(std::move(reason)) {}

  ReaderStatus status() override;
  std::expected<TemplateBytes, ReaderError> enroll(const ProgressSink& progress,
                                                   std::chrono::milliseconds timeout) override;
  std::expected<std::optional<std::string>, ReaderError> identify(
      std::span<const GalleryEntry> gallery, std::chrono::milliseconds timeout) override;
  std::expected<void, ReaderError> delete_template(std::string_view template_bytes) override;
  ReaderHandles handles() override;

 private:
  std::string reason_;
};

}  // namespace larko::fingerprint
