#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larko {

/// The till service: the device agent's HTTP service on 127.0.0.1 at the
/// till's port. The one spelling of its origin, of the pattern that grants
/// its pages the till-screen commands, and of the test whether an address
/// is its own.
struct TillService {
  std::uint16_t port = 0;  ///< 0: not known (no configuration loaded)

  /// "http://127.0.0.1:{port}".
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  /// The origin followed by `path` (which starts with "/").
  std::string address(std::string_view path) const { return origin() + std::string(path); }
  /// The capability pattern of its pages: the origin and "/*".
  std::string capability_pattern() const { return origin() + "/*"; }
  /// True exactly for http addresses on host 127.0.0.1 with an explicit port
  /// equal to `port`, when that is known. "localhost" and an address without
  /// a port do not count.
  bool is_own_service_url(std::string_view address) const;
};

}  // namespace larko
