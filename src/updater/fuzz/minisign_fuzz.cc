// Fuzz target for release verification: the input is a public key and a
// signature, split at the first NUL byte, checked against one fixed release
// file of version 1.4.0. Each part is given as it is (the base64 text the
// update server and the build send) and also base64-encoded here, so that
// arbitrary bytes reach the key and signature file readers under the base64
// layer. The seeds hold a key pair's real signatures of the release file.
//
// Checked on every input, for both forms, with and without a file name:
// - an error begins as the verifier's documentation says errors begin;
// - the digest computed on the way in and the file hashed by the verifier
//   give the same answer;
// - only the trusted key's signature of the release passes, and only when
//   its trusted comment names the version (and the file, when asked). The
//   key is judged by its Ed25519 bytes: the key id beside them is signed by
//   nothing, so a key file and signature that both carry another id verify.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/fuzz/fuzz_support.h"
#include "core/text.h"
#include "updater/minisign.h"

namespace larko::updater {
namespace {

using fuzz::require;

constexpr std::string_view kRelease = "Larko Till release image for the fuzz target\n";
constexpr std::string_view kVersion = "1.4.0";
constexpr std::string_view kFileName = "Larko-Till_1.4.0_amd64.AppImage";
/// The key line of the only key whose signatures the seeds hold.
constexpr std::string_view kTrustedKeyLine =
    "RWTmAG/QVqayNj1YBnmtJ+afHUE4JzzdNIlaYMgkfB+eVy9itmsP0/77";

constexpr std::array<std::string_view, 7> kErrorStarts = {
    "base64: ",
    "utf8: ",
    "public key: ",
    "signature: ",
    "signature does not match: ",
    "signature is for another file (",
    "signature is for another version (",
};

bool documented_error(std::string_view error) {
  for (std::string_view start : kErrorStarts)
    if (error.starts_with(start)) return true;
  return false;
}

/// The Ed25519 key a key file's key line holds (its last line, after the
/// algorithm and the key id), or "" when the line does not decode.
std::string signing_key_of(std::string_view key_text) {
  const std::string_view text = trim_space(key_text);
  const std::string_view line = text.substr(text.rfind('\n') + 1);
  std::string bytes = base64_decode(trim_space(line)).value_or("");
  constexpr std::size_t kAlgorithmAndId = 2 + 8;
  return bytes.size() > kAlgorithmAndId ? bytes.substr(kAlgorithmAndId) : "";
}

/// The release file, written once.
struct ReleaseOnDisk {
  fuzz::ScratchDir scratch;
  ReleaseFile file{scratch / kFileName, std::nullopt};
  ReleaseFile hashed;

  ReleaseOnDisk() {
    fuzz::write_bytes(file.path, kRelease);
    auto digest = hash_file(file.path);
    require(digest.has_value());
    hashed = ReleaseFile{file.path, *digest};
  }
};

/// `key_text` and `signature_text` are the minisign files the base64 texts
/// `key` and `signature` stand for, when they decode.
void check(const ReleaseOnDisk& release, std::string_view signature, std::string_view key,
           std::string_view signature_text, std::string_view key_text) {
  for (std::optional<std::string_view> file_name : {std::optional(kFileName), std::optional<std::string_view>()}) {
    auto verified = verify_release(release.file, signature, key, kVersion, file_name);
    auto with_digest = verify_release(release.hashed, signature, key, kVersion, file_name);
    require(verified == with_digest);
    if (!verified) {
      require(documented_error(verified.error()));
      continue;
    }
    static const std::string trusted_key = signing_key_of(kTrustedKeyLine);
    require(!trusted_key.empty() && signing_key_of(key_text) == trusted_key);
    require(signature_text.find("_" + std::string(kVersion) + "_") != std::string_view::npos);
    if (file_name) require(signature_text.find(*file_name) != std::string_view::npos);
  }
}

}  // namespace
}  // namespace larko::updater

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larko;
  using namespace larko::updater;
  static const ReleaseOnDisk release;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view key = input.substr(0, nul);
  const std::string_view signature =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  // As given: base64 text of the two files.
  const std::string key_text = base64_decode(trim_space(key)).value_or("");
  const std::string signature_text = base64_decode(trim_space(signature)).value_or("");
  check(release, signature, key, signature_text, key_text);

  // The two files themselves.
  check(release, base64_encode(signature), base64_encode(key), signature, key);
  return 0;
}
