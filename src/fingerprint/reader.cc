/*
 * Gives reader errors their protocol word and text, and implements the backend used when there is
 * no reader. That backend holds nothing but a reason: `status` reports it, and `enroll` and
 * `identify` return it at once as a `NoReader` error.
 */
#include "fingerprint/reader.h"

namespace larko::fingerprint {

std::string_view ReaderError::code() const {
  switch (kind) {
    case Kind::NoReader:
      return "no_reader";
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Timeout:
      return "timeout";
    case Kind::Retry:
      return "retry";
    case Kind::Duplicate:
      return "duplicate";
    case Kind::Failed:
      return "failed";
  }
  // Reached only when `kind` holds a value outside the enumeration.
  return "failed";
}

std::string ReaderError::message() const {
  switch (kind) {
    case Kind::Cancelled:
      return "Cancelled";
    case Kind::Timeout:
      return "No finger on the reader";
    case Kind::Duplicate:
      return "This finger is already enrolled on this till";
    // These kinds fall through to the carried text. For the fixed kinds above, whatever `text`
    // holds is ignored.
    case Kind::NoReader:
    case Kind::Retry:
    case Kind::Failed:
      break;
  }
  return text;
}

ReaderStatus MissingReader::status() {
  return ReaderStatus{
      .model = "",
      .format = "none",
      .error = reason_,
      .stages = 0,
      .present = false,
      .per_till = false,
  };
}

// Neither waits for the timeout nor reports progress.
std::expected<TemplateBytes, ReaderError> MissingReader::enroll(const ProgressSink&,
                                                                std::chrono::milliseconds) {
  return std::unexpected(ReaderError::no_reader(reason_));
}

std::expected<std::optional<std::string>, ReaderError> MissingReader::identify(
    std::span<const GalleryEntry>, std::chrono::milliseconds) {
  return std::unexpected(ReaderError::no_reader(reason_));
}

std::expected<void, ReaderError> MissingReader::delete_template(std::string_view) { return {}; }

ReaderHandles MissingReader::handles() {
  // The canceller is a callable that does nothing, as calling an empty std::function would throw.
  // The toucher is empty, so callers must test it first.
  return ReaderHandles{.canceller = [] {}, .toucher = {}};
}

}  // namespace larko::fingerprint
