#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace larko::updater {

/// A BLAKE2b-512 digest, the hash a prehashed minisign signature signs.
using Blake2b512 = std::array<unsigned char, 64>;

/// BLAKE2b-512 computed over bytes as they arrive, by libcrypto (which
/// libcurl's TLS loads anyway): on our tills' processors it hashes about
/// 1.4 times as fast as libsodium's, and the hash is what bounds the speed
/// of a release's verification.
class Blake2bHasher {
 public:
  Blake2bHasher();
  void update(std::string_view bytes);
  /// The digest; the hasher must not be used afterwards.
  Blake2b512 finish();

 private:
  struct FreeContext {
    void operator()(EVP_MD_CTX* context) const;
  };
  std::unique_ptr<EVP_MD_CTX, FreeContext> context_;
};

/// BLAKE2b-512 computed on a thread of its own, so that reading, writing or
/// receiving the next bytes goes on while the last ones are hashed. Bytes
/// are copied into blocks of 256 KiB; at most eight wait to be hashed, and
/// update waits while they do, so memory stays flat. Used from one thread;
/// the destructor joins the hashing thread.
class BackgroundHasher {
 public:
  BackgroundHasher();
  ~BackgroundHasher();
  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;

  void update(std::string_view bytes);
  /// The digest of everything given; the hasher must not be used afterwards.
  Blake2b512 finish();

 private:
  void hash_blocks();
  void hand_over();

  static constexpr std::size_t kBlock = 256 << 10;
  static constexpr std::size_t kQueued = 8;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> full_;   ///< blocks waiting to be hashed
  std::vector<std::string> free_;  ///< hashed blocks, for reuse
  bool finishing_ = false;
  std::string filling_;  ///< the block being filled by update
  Blake2bHasher hasher_;
  std::thread worker_;
};

/// The BLAKE2b-512 of a file, read in small blocks.
std::expected<Blake2b512, std::string> hash_file(const std::filesystem::path& path);

/// A downloaded release: its file and, when the download hashed the bytes as
/// they arrived, their BLAKE2b-512 (so a prehashed signature needs no second
/// pass over the file).
struct ReleaseFile {
  std::filesystem::path path;
  std::optional<Blake2b512> blake2b;
};

/// Checks a release against a minisign signature and public key, both given
/// as base64 text of the whole minisign file, and against the version and
/// file it must be. Both signature forms are accepted: prehashed (BLAKE2b-512
/// of the file signed) and legacy (the file itself signed, checked over a
/// memory map of the file, never a heap copy). In order: key id, signature,
/// the global signature over signature and trusted comment, and only then
/// the trusted comment: with `file_name`, one of its blank-separated words
/// must be that name or "file:" and that name (the key signs other files of
/// the same version too: installers, other processors); without it,
/// "_{version}_" must appear in it. Errors: "base64: …", "utf8: …",
/// "public key: …", "signature: …", "signature does not match: …",
/// "signature is for another file ({trusted comment})" when the comment
/// names the version but not the file, "signature is for another version
/// ({trusted comment})" otherwise.
std::expected<void, std::string> verify_release(const ReleaseFile& release,
                                                std::string_view signature,
                                                std::string_view public_key,
                                                std::string_view version,
                                                std::optional<std::string_view> file_name);

/// Whether one of the blank-separated words of `comment` is `file_name` or
/// "file:" followed by it.
bool comment_names_file(std::string_view comment, std::string_view file_name);

}  // namespace larko::updater
