#pragma once

#include <optional>
#include <string>

namespace larko::fingerprint {

/// Reads request lines from a descriptor. A line ends at a line feed (kept
/// in what `next` gives); a last line without one is still given.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  /// The next line with its line feed, if it had one. Nothing at end of
  /// input, on a read error and on a line that is not valid UTF-8: each of
  /// them ends the exchange, and so does every later call.
  std::optional<std::string> next();

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;  ///< where the unread part of buffer_ begins
  bool ended_ = false;
};

}  // namespace larko::fingerprint
