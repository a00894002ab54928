#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace larko::updater {

/// A BLAKE2b-512 digest, the hash a prehashed minisign signature signs.
using Blake2b512 = std::array<unsigned char, 64>;

/// BLAKE2b-512 computed over bytes as they arrive.
class Blake2bHasher {
 public:
  Blake2bHasher();
  void update(std::string_view bytes);
  /// The digest; the hasher must not be used afterwards.
  Blake2b512 finish();

 private:
  crypto_generichash_state state_;
};

/// The BLAKE2b-512 of a file, read in fixed-size blocks.
std::expected<Blake2b512, std::string> hash_file(const std::filesystem::path& path);

/// A downloaded release: its file and, when the download hashed the bytes as
/// they arrived, their BLAKE2b-512 (so a prehashed signature needs no second
/// pass over the file).
struct ReleaseFile {
  std::filesystem::path path;
  std::optional<Blake2b512> blake2b;
};

/// Checks a release against a minisign signature and public key, both given
/// as base64 text of the whole minisign file, and against the version it
/// must be for. Both signature forms are accepted: prehashed (BLAKE2b-512 of
/// the file signed) and legacy (the file itself signed, checked over a
/// memory map of the file, never a heap copy). In order: key id, signature,
/// the global signature over signature and trusted comment, and only then
/// "_{version}_" in the trusted comment. Errors: "base64: …", "utf8: …",
/// "public key: …", "signature: …", "signature does not match: …",
/// "signature is for another version ({trusted comment})".
std::expected<void, std::string> verify_release(const ReleaseFile& release,
                                                std::string_view signature,
                                                std::string_view public_key,
                                                std::string_view version);

}  // namespace larko::updater
