/*
 * Builds the address the updater asks for a new release and judges the manifest that comes back.
 * build_endpoint leaves three placeholders in the address and expand_endpoint fills them from a
 * Platform and the running version. read_manifest uses the same Platform to find its entry, and
 * ends in an error, in nothing, or in a release to install.
 */
#include "updater/feed.h"

#include <glib.h>

#include "core/glib_ptr.h"
#include "core/json.h"
#include "core/text.h"
#include "updater/version.h"

namespace larko::updater {
namespace {

// How much of a value the server sent an error text quotes.
constexpr std::size_t kMaxQuoted = 64;

// The search resumes behind the inserted text, so a `to` that contains `from` is not expanded
// again: "a" to "aa" turns "aba" into "aabaa". `from` must not be empty, or the loop would never
// end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Everything but the unreserved characters, as upper-case %XX; the length
// is given, so a NUL in the text is encoded rather than ending it.
std::string percent_encode(std::string_view text) {
  GUniquePtr<char> encoded(
      g_uri_escape_bytes(reinterpret_cast<const guint8*>(text.data()), text.size(), nullptr));
  return encoded.get();
}

// UTC stands in for dates without an offset, which GLib would reject if no default zone were
// given. Only the verdict is used; the release keeps the date as text.
bool valid_pub_date(const std::string& text) {
  GUniquePtr<GTimeZone> utc(g_time_zone_new_utc());
  GUniquePtr<GDateTime> parsed(g_date_time_new_from_iso8601(text.c_str(), utc.get()));
  return parsed != nullptr;
}

}  // namespace

// The architecture is fixed when the program is compiled, so a 32-bit build reports i686 even on a
// 64-bit processor. The target and package keep the defaults of Platform.
Platform this_platform() {
  Platform platform;
#if defined(__x86_64__)
  platform.arch = "x86_64";
  platform.release_arch = "amd64";
#elif defined(__aarch64__)
  platform.arch = "aarch64";
  platform.release_arch = "arm64";
#elif defined(__i386__)
  platform.arch = "i686";
  platform.release_arch = "i386";
#else
  platform.arch = "unknown";
  platform.release_arch = "unknown";
#endif
  return platform;
}

std::string build_endpoint(std::string_view base, std::string_view store) {
  std::string endpoint(base);
  endpoint += "/updates/{{target}}/{{arch}}/{{current_version}}";
  // Encoding keeps a store's "&" or "{" from adding a query field or forming a placeholder; "a b"
  // becomes "?store=a%20b".
  if (!store.empty() && store != "pending")
    endpoint += "?store=" + percent_encode(store);
  else
    endpoint += "?channel=stable";
  return endpoint;
}

// For 1.4.2 on 64-bit x86 the path becomes "/updates/linux/x86_64/1.4.2". A placeholder that does
// not occur is no error.
std::string expand_endpoint(std::string_view endpoint, const Platform& platform,
                            std::string_view current_version) {
  std::string address(endpoint);
  address = replace_all(std::move(address), "{{current_version}}", current_version);
  address = replace_all(std::move(address), "{{target}}", platform.target);
  return replace_all(std::move(address), "{{arch}}", platform.arch);
}

std::expected<std::optional<Release>, std::string> read_manifest(std::string_view body,
                                                                 const Platform& platform,
                                                                 std::string_view current_version) {
  auto json = parse_json(body);
  if (!json) return std::unexpected("the update server's answer is not JSON: " + json.error());
  if (!json->is_object())
    return std::unexpected(std::string("the update server's answer is not a JSON object"));

  Release release;
  auto version = string_member(*json, "version");
  if (!version)
    return std::unexpected(std::string("the `version` field was not set on the updater response"));
  release.version = *version;
  auto offered = parse_semver(release.version);
  if (!offered) return std::unexpected("invalid value for `version`: " + offered.error());
  auto running = parse_semver(current_version);
  if (!running) return std::unexpected("the running version " + running.error());

  release.notes = string_member(*json, "notes");
  // A null date counts as absent, but one of another type or form rejects the whole manifest.
  if (auto date = json->find("pub_date"); date != json->end() && !date->is_null()) {
    // The server's text goes into a log line: shortened and made printable.
    if (!date->is_string())
      return std::unexpected(std::string("invalid value for `pub_date`: a JSON ") +
                             date->type_name());
    const std::string text = date->get<std::string>();
    if (!valid_pub_date(text))
      return std::unexpected("invalid value for `pub_date`: " + printable(text, kMaxQuoted));
    release.pub_date = text;
  }

  // Without a `platforms` object, `url` and `signature` are read from the top level. Once there is
  // one, the top level is no longer a fallback, and a till without an entry gets an error.
  const Json* entry = &*json;
  if (auto platforms = json->find("platforms");
      platforms != json->end() && platforms->is_object()) {
    const std::string keys[] = {platform.target + "-" + platform.arch + "-" + platform.package,
                                platform.target + "-" + platform.arch};
    entry = nullptr;
    // The more specific key comes first: "linux-x86_64-appimage", then "linux-x86_64". A key whose
    // value is not an object is passed over.
    for (const std::string& key : keys) {
      if (auto found = platforms->find(key); found != platforms->end() && found->is_object()) {
        entry = &*found;
        break;
      }
    }
    if (entry == nullptr)
      return std::unexpected(" None of the fallback platforms `[\"" + keys[0] + "\", \"" + keys[1] +
                             "\"]` were found in the response `platforms` object");
  }
  auto url = string_member(*entry, "url");
  if (!url)
    return std::unexpected(std::string("the `url` field was not set on the updater response"));
  auto signature = string_member(*entry, "signature");
  if (!signature)
    return std::unexpected(
        std::string("the `signature` field was not set on the updater response"));
  release.url = *url;
  release.signature = *signature;

  // Compared last, so an incomplete manifest is an error even when its version is not newer. An
  // equal or older version is a success holding an empty optional: 1.4.2 offered to 1.4.2 gives
  // nothing.
  if (compare_semver(*offered, *running) <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(release));
}

}  // namespace larko::updater
