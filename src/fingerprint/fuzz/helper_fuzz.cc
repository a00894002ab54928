// Fuzz target for what a helper does with bytes from its peer: line framing
// and UTF-8 checks, request parsing, both threads' dispatch, the replies, and
// the strict base64url decoder under all of them.
//
// Checked on every input:
// - base64url_decode agrees with a plain reference decoder, and whatever it
//   accepts encodes back to the same text (strict input is canonical);
// - every line the helper writes is one compact JSON object with members in
//   key order, ending in one line feed;
// - every request line that is JSON gets exactly one reply.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/unique_fd.h"
#include "fingerprint/helper.h"
#include "fingerprint/line_reader.h"
#include "fingerprint/protocol.h"

namespace larko::fingerprint {
namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Base64url without padding, written for clarity rather than speed.
std::optional<std::string> reference_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (text.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;  // stray trailing bits
  return bytes;
}

void check_base64url(std::string_view text) {
  std::optional<std::string> decoded = base64url_decode(text);
  require(decoded == reference_decode(text));
  if (decoded) require(base64url_encode(*decoded) == text);
}

/// Answers at once, with something derived from the request.
class InstantReader final : public Reader {
 public:
  ReaderStatus status() override {
    return ReaderStatus{.model = "Fuzz", .format = "fuzz", .stages = 2, .present = true};
  }
  std::expected<TemplateBytes, ReaderError> enroll(const ProgressSink& progress,
                                                   std::chrono::milliseconds timeout) override {
    require(timeout <= kLongestTimeout && timeout.count() >= 0);
    progress(EnrollProgress{EnrollProgress::Stage{1, 2}});
    progress(EnrollProgress{EnrollProgress::Retry{"again"}});
    progress(EnrollProgress{EnrollProgress::Stage{2, 2}});
    if (timeout.count() % 2) return std::unexpected(ReaderError::timeout());
    return TemplateBytes("\x00\xff", 2);
  }
  std::expected<std::optional<std::string>, ReaderError> identify(
      std::span<const GalleryEntry> gallery, std::chrono::milliseconds timeout) override {
    require(timeout <= kLongestTimeout && timeout.count() >= 0);
    for (const GalleryEntry& entry : gallery) {
      require(base64url_decode(base64url_encode(entry.template_bytes)) == entry.template_bytes);
    }
    if (gallery.empty()) return std::optional<std::string>();
    return gallery.back().id;
  }
  std::expected<void, ReaderError> delete_template(std::string_view bytes) override {
    if (bytes.empty()) return std::unexpected(ReaderError::failed("empty"));
    return {};
  }
  ReaderHandles handles() override {
    return ReaderHandles{.canceller = [] {}, .toucher = [](std::string_view) {}};
  }
};

struct Output {
  std::size_t replies = 0;
  HelperOutput output{[this](std::string_view bytes) {
    require(!bytes.empty() && bytes.back() == '\n');
    std::string_view text = bytes.substr(0, bytes.size() - 1);
    require(text.find('\n') == std::string_view::npos);
    Json line = Json::parse(text, nullptr, false);
    require(line.is_object());
    require(to_compact_json(line) == text);  // compact, members in key order
    if (line.contains("ok")) ++replies;
  }};
};

}  // namespace
}  // namespace larko::fingerprint

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larko;
  using namespace larko::fingerprint;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_base64url(input);

  // The input as the helper's standard input.
  UniqueFd in(::memfd_create("helper-input", MFD_CLOEXEC));
  require(static_cast<bool>(in));
  require(::write(in.get(), input.data(), input.size()) == static_cast<ssize_t>(input.size()));
  require(::lseek(in.get(), 0, SEEK_SET) == 0);

  Output out;
  CancelFloor floor;
  InstantReader reader;
  const ReaderHandles handles = reader.handles();
  Channel<Json> requests;
  MainThread main{out.output, floor, handles, requests};
  LineReader lines(in.get());
  std::size_t json_lines = 0;
  while (auto line = lines.next()) {
    std::string_view request = strip_line_end(*line);
    check_base64url(request);
    if (parse_request(request)) ++json_lines;
    require(handle_line(*line, main));
  }
  requests.close_sender();
  while (auto request = requests.receive()) serve_request(reader, *request, floor, out.output);
  require(out.replies == json_lines);
  return 0;
}
