#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larko {

/// The limits of one request on a loopback port.
struct LoopbackLimits {
  /// How long connecting may take.
  std::chrono::milliseconds connect{500};
  /// How long one read may wait for bytes; a read that waits longer ends the
  /// reading as if the peer had closed.
  std::chrono::milliseconds read{1000};
  /// How long the whole reading may take, however the peer paces its bytes.
  std::chrono::milliseconds total{10000};
  /// The most bytes kept; reading stops once that many have arrived.
  std::size_t max_bytes = 65536;
};

/// Sends `request` on a fresh connection to 127.0.0.1:`port` and gives what
/// came back: everything up to the peer's close, a failed or timed-out read,
/// the overall deadline or the byte cap, whichever comes first. Nothing when
/// no connection could be made within the connect limit or the request could
/// not be sent. Blocking; the descriptor is close-on-exec and closed before
/// returning.
std::optional<std::string> loopback_exchange(std::uint16_t port, std::string_view request,
                                             const LoopbackLimits& limits);

/// A raw HTTP answer from a loopback exchange, split where its head ends.
/// Each caller applies its own rule to the parts: the health probe wants a
/// 200 and a header, the status exchange reads the body whatever the status.
struct HttpAnswer {
  /// The status code of an "HTTP/1.0 NNN" or "HTTP/1.1 NNN" status line;
  /// nothing when the answer does not begin with one.
  std::optional<int> status;
  /// The status line and the headers, without the blank line after them;
  /// everything, when the answer has no blank line.
  std::string_view head;
  /// What follows the first "\r\n\r\n"; nothing when there is none.
  std::optional<std::string_view> body;

  /// The value of the first header named `name` (in any case), white
  /// space trimmed; nothing when no header has that name.
  std::optional<std::string_view> header(std::string_view name) const;
};

/// Splits `bytes`; the parts point into them.
HttpAnswer read_http_answer(std::string_view bytes);

}  // namespace larko
