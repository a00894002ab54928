#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "fingerprint/reader.h"

// The helper protocol's pieces that need no thread or stream: reading the
// members of a request and building the lines the helper writes. Every line
// is one JSON object; HelperOutput writes it compact with members in
// ascending key order.

namespace larko::fingerprint {

inline constexpr std::chrono::milliseconds kEnrollTimeout{60000};
inline constexpr std::chrono::milliseconds kIdentifyTimeout{30000};
inline constexpr std::chrono::milliseconds kLongestTimeout{120000};

/// Requests nest no deeper than a few levels. A deeper line is refused like
/// invalid JSON so that an echoed "id" cannot exhaust the stack.
inline constexpr std::size_t kMaxRequestDepth = 128;
/// An identify request carries the templates of every enrolled person; a
/// line beyond this is refused like invalid JSON.
inline constexpr std::size_t kMaxRequestBytes = 16 << 20;

/// A request line without its line end: one trailing line feed and one
/// carriage return right before it are dropped.
std::string_view strip_line_end(std::string_view line);

/// Parses one request line (line end already dropped). Nothing when it is not
/// one valid JSON value. The value need not be an object.
std::optional<Json> parse_request(std::string_view line);

/// The request's "id", copied as it is; null when absent.
Json request_id(const Json& request);

/// The request's "op" when it is a string.
std::optional<std::string> request_op(const Json& request);

/// A member read as a non-negative integer: a JSON integer without sign,
/// fraction or exponent, at most 2^64 - 1.
std::optional<std::uint64_t> unsigned_member(const Json& request, std::string_view key);

/// Where the request stands against the cancel floor: its "id" as an
/// unsigned integer, 0 when it is not one.
std::uint64_t cancel_order(const Json& request);

/// The capture time-out from "timeout_ms": the member when it is a
/// non-negative integer, else `fallback`; never above kLongestTimeout.
std::chrono::milliseconds request_timeout(const Json& request, std::chrono::milliseconds fallback);

/// The member `key` decoded as unpadded base64url; nothing when it is
/// missing, not a string or not valid.
std::optional<std::string> base64url_member(const Json& request, std::string_view key);

/// The "gallery" of an identify request, in array order. Elements whose
/// "id" is not a string or whose "template" is not valid base64url are
/// skipped; a missing or non-array gallery is empty.
std::vector<GalleryEntry> request_gallery(const Json& request);

/// The finger a "touch" presents: "finger" when it is a string, else "".
std::string request_finger(const Json& request);

/// `{"ready":true}`, the first line a helper writes.
Json ready_line();

/// `{"id":…,"ok":true,"result":…}`.
Json success_reply(const Json& id, Json result);

/// `{"code":…,"error":…,"id":…,"ok":false}`.
Json failure_reply(const Json& id, const ReaderError& error);

/// `{"id":…,"progress":{"of":n,"stage":k}}` or `{"id":…,"progress":{"retry":…}}`.
Json progress_line(const Json& id, const EnrollProgress& progress);

/// The status object that "status" answers.
Json status_object(const ReaderStatus& status);

/// The error for an operation the helper does not know: "unknown op "
/// followed by the op as sent.
ReaderError unknown_op(std::string_view op);

}  // namespace larko::fingerprint
