#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace larko::updater {

/// The limits of one HTTP request. Every one has a default fit for a till on
/// a slow line; tests make them small.
struct HttpLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  /// The whole transfer, redirects included.
  std::chrono::milliseconds total{std::chrono::minutes(2)};
  /// A transfer slower than `low_speed_bytes` a second for `low_speed_time`
  /// is given up, so a server that trickles bytes cannot hold the updater.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  /// The most body bytes accepted; a longer answer fails.
  std::size_t max_bytes = 1 << 20;
};

/// Receives the body of a 2xx answer in pieces; false stops the transfer.
using BodySink = std::function<bool(std::string_view bytes)>;

/// One GET over http or https, following redirects (never from https to
/// http, never to another scheme). Declared here so the check can be tested
/// with a fake; the real one is CurlHttpClient.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  /// Gives the final status code. The body of a 2xx answer goes to `sink`;
  /// the body of any other answer is dropped. The error says why the
  /// transfer failed (time-out, too slow, too large, refused redirect, TLS).
  virtual std::expected<long, std::string> get(const std::string& url, const HttpLimits& limits,
                                               const BodySink& sink) = 0;
};

/// Options of the real client.
struct HttpOptions {
  /// Certificates to trust instead of the system's store (tests).
  std::optional<std::filesystem::path> ca_file;
  /// When set and true, a running transfer stops at once.
  const std::atomic<bool>* cancel = nullptr;
};

/// HttpClient over libcurl, TLS verified against the system's CA store (or
/// `ca_file`). Safe to use from one thread at a time per object.
class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpOptions options = {});
  std::expected<long, std::string> get(const std::string& url, const HttpLimits& limits,
                                       const BodySink& sink) override;

 private:
  HttpOptions options_;
};

}  // namespace larko::updater
