/*
 * Turns request lines into JSON values, reads their members with fallbacks for missing or mistyped
 * ones, and builds the reply objects. A line normally has its end stripped before it is parsed;
 * the readers then work on the parsed value without changing it. The functions hold no state.
 */
#include "fingerprint/protocol.h"

#include <algorithm>

#include "core/crypto.h"

namespace larko::fingerprint {

std::string_view strip_line_end(std::string_view line) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
    // Looked at only after a line feed was dropped, so "a\r\n" becomes "a" but "a\r" stays as it
    // is.
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return line;
}

std::optional<Json> parse_request(std::string_view line) {
  // The parser would skip a byte-order mark; a line that starts with one is
  // not a JSON text.
  if (line.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto value = parse_json(line, JsonLimits{kMaxRequestBytes, static_cast<int>(kMaxRequestDepth)});
  if (!value) return std::nullopt;
  return std::move(*value);
}

Json request_id(const Json& request) {
  // A valid request may be an array or a bare number, which has no members to search; its id
  // counts as null.
  if (!request.is_object()) return nullptr;
  auto it = request.find("id");
  return it == request.end() ? Json(nullptr) : *it;
}

std::optional<std::string> request_op(const Json& request) { return string_member(request, "op"); }

std::optional<std::uint64_t> unsigned_member(const Json& request, std::string_view key) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find(key);
  // Parsed text without a sign is unsigned; "-0" and fractions are not.
  if (it == request.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::uint64_t cancel_order(const Json& request) {
  // An id of 7 gives 7, while "7" in quotes, -1 and a missing id all give 0.
  return unsigned_member(request, "id").value_or(0);
}

std::chrono::milliseconds request_timeout(const Json& request, std::chrono::milliseconds fallback) {
  auto ms = unsigned_member(request, "timeout_ms");
  if (!ms) return fallback;
  // The limit is applied while the value is still unsigned. Converted first, a number near 2^64
  // could turn negative and slip under it. For example, 500000 becomes 120000, and 0 stays 0.
  return std::chrono::milliseconds(
      std::min<std::uint64_t>(*ms, static_cast<std::uint64_t>(kLongestTimeout.count())));
}

std::optional<std::string> base64url_member(const Json& request, std::string_view key) {
  auto text = string_member(request, key);
  if (!text) return std::nullopt;
  return base64url_decode(*text);
}

std::vector<GalleryEntry> request_gallery(const Json& request) {
  std::vector<GalleryEntry> gallery;
  if (!request.is_object()) return gallery;
  auto it = request.find("gallery");
  if (it == request.end() || !it->is_array()) return gallery;
  // A bad element is dropped on its own and the rest keep their order, so positions in the result
  // can differ from those in the request.
  for (const Json& element : *it) {
    auto id = string_member(element, "id");
    if (!id) continue;
    auto bytes = base64url_member(element, "template");
    if (!bytes) continue;
    gallery.push_back(GalleryEntry{std::move(*id), std::move(*bytes)});
  }
  return gallery;
}

std::string request_finger(const Json& request) {
  return string_member(request, "finger").value_or("");
}

Json ready_line() { return Json{{"ready", true}}; }

Json success_reply(const Json& id, Json result) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["ok"] = true;
  reply["result"] = std::move(result);
  return reply;
}

Json failure_reply(const Json& id, const ReaderError& error) {
  Json reply = Json::object();
  reply["code"] = std::string(error.code());
  reply["error"] = error.message();
  reply["id"] = id;
  reply["ok"] = false;
  return reply;
}

Json progress_line(const Json& id, const EnrollProgress& progress) {
  Json step = Json::object();
  if (const auto* stage = std::get_if<EnrollProgress::Stage>(&progress.step)) {
    step["of"] = stage->of;
    step["stage"] = stage->stage;
  } else {
    // Whatever isn't a stage is taken to be a retry; a further alternative in `step` would make
    // this `std::get` throw.
    step["retry"] = std::get<EnrollProgress::Retry>(progress.step).text;
  }
  Json line = Json::object();
  line["id"] = id;
  line["progress"] = std::move(step);
  return line;
}

Json status_object(const ReaderStatus& status) {
  Json object = Json::object();
  // The member is written even without an error, as null, so the object has the same members
  // either way.
  object["error"] = status.error ? Json(*status.error) : Json(nullptr);
  object["format"] = status.format;
  object["model"] = status.model;
  object["per_till"] = status.per_till;
  object["present"] = status.present;
  object["stages"] = status.stages;
  return object;
}

ReaderError unknown_op(std::string_view op) {
  return ReaderError::failed("unknown op " + std::string(op));
}

}  // namespace larko::fingerprint
