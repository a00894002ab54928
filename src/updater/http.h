#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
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

/// The head of a 2xx answer, as far as the updater reads it.
struct HttpHead {
  long status = 0;
  /// Bytes of the body to come, when the server said.
  std::optional<std::uint64_t> content_length;
  /// Where a 206 answer's bytes start in the whole file.
  std::optional<std::uint64_t> range_start;
  /// The validators a resumed download sends back in If-Range.
  std::string etag, last_modified;
};

/// One GET, with what a download needs beyond a plain request.
struct HttpRequest {
  std::string url;
  HttpLimits limits;
  /// Resume: ask for the bytes from this offset on ("Range") ...
  std::optional<std::uint64_t> range_from;
  /// ... only while the file still has this validator ("If-Range"), so a
  /// changed file comes whole (200) instead of as a piece of another one.
  std::string if_range;
  /// Never connect to a loopback or link-local address (checked on the
  /// address actually connected to, after redirects and name lookups).
  bool refuse_local_addresses = false;
  /// Called once the head of a 2xx answer is in, before its body; an error
  /// text stops the transfer with that text.
  std::function<std::optional<std::string>(const HttpHead&)> on_head;
};

/// Why a transfer failed.
struct HttpFailure {
  /// What went wrong (time-out, too slow, too large, refused redirect, TLS,
  /// a transfer coding that was not asked for, a refusal of `on_head`).
  std::string text;
  /// The connection broke or stalled midway: the same request, or the rest
  /// of its body, may well come through when asked again.
  bool cut_off = false;
};

/// One GET over http or https, following redirects (never from https to
/// http, never to another scheme). Declared here so the check can be tested
/// with a fake; the real one is CurlHttpClient.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  /// Gives the final status code. The body of a 2xx answer goes to `sink`;
  /// the body of any other answer is dropped.
  virtual std::expected<long, HttpFailure> fetch(const HttpRequest& request,
                                                 const BodySink& sink) = 0;

  /// A plain GET; the error is the failure's text.
  std::expected<long, std::string> get(const std::string& url, const HttpLimits& limits,
                                       const BodySink& sink) {
    HttpRequest request;
    request.url = url;
    request.limits = limits;
    auto status = fetch(request, sink);
    if (!status) return std::unexpected(std::move(status.error().text));
    return *status;
  }
};

/// True for the loopback and link-local addresses of IPv4 and IPv6 (and
/// IPv4 ones mapped into IPv6), and for the unspecified addresses, which
/// reach this machine too.
bool is_local_address(std::string_view ip);

/// Options of the real client.
struct HttpOptions {
  /// Certificates to trust instead of the system's store (tests).
  std::optional<std::filesystem::path> ca_file;
  /// Once requested, a running transfer stops at once (what came stays).
  std::stop_token stop;
};

/// HttpClient over libcurl, TLS verified against the system's CA store (or
/// `ca_file`). Safe to use from one thread at a time per object.
class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpOptions options = {});
  std::expected<long, HttpFailure> fetch(const HttpRequest& request,
                                         const BodySink& sink) override;

 private:
  HttpOptions options_;
};

}  // namespace larko::updater
