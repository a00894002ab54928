/*
 * Cuts the bytes of a descriptor into lines, one for each call. Chunks are appended to a buffer
 * that outlives the call, so bytes read past one line feed serve the next call, and start_ moves
 * along as lines are copied out. Once ended_ is set, later calls return nothing without reading.
 */
#include "fingerprint/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/env.h"

namespace larko::fingerprint {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// is_valid_utf8 refuses NUL bytes, which are valid UTF-8: check the text
// between them.
bool valid_utf8_with_nul(std::string_view text) {
  for (;;) {
    std::size_t nul = text.find('\0');
    if (!is_valid_utf8(text.substr(0, nul))) return false;
    if (nul == std::string_view::npos) return true;
    // For "a\0b" this checks "a", steps over the NUL, then checks "b" and stops.
    text.remove_prefix(nul + 1);
  }
}

}  // namespace

std::optional<std::string> LineReader::next() {
  if (ended_) return std::nullopt;
  std::size_t searched = start_;
  for (;;) {
    const char* begin = buffer_.data() + searched;
    const void* found = std::memchr(begin, '\n', buffer_.size() - searched);
    std::size_t end = std::string::npos;
    if (found) end = static_cast<const char*>(found) - buffer_.data() + 1;
    if (end == std::string::npos) {
      // The bytes so far hold no line feed, so the next round scans just the new chunk.
      searched = buffer_.size();
      // Keep the buffer from growing with lines already handed out.
      if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        // Shifts with the buffer: with 10 bytes and start_ at 6, 4 bytes stay and searched becomes
        // 4.
        searched -= start_;
        start_ = 0;
      }
      const std::size_t old_size = buffer_.size();
      buffer_.resize(old_size + kChunk);
      ssize_t n;
      do {
        n = ::read(fd_, buffer_.data() + old_size, kChunk);
      } while (n < 0 && errno == EINTR);
      buffer_.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n > 0) continue;
      // A read error drops an unfinished line; end of input drops nothing, as an unread rest
      // becomes the last line.
      if (n < 0 || start_ == buffer_.size()) {
        ended_ = true;
        return std::nullopt;
      }
      end = buffer_.size();  // the last line, without a line feed
      ended_ = true;
    }
    std::string line = buffer_.substr(start_, end - start_);
    start_ = end;
    if (!valid_utf8_with_nul(line)) {
      ended_ = true;
      return std::nullopt;
    }
    return line;
  }
}

}  // namespace larko::fingerprint
