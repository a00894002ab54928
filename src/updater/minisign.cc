/*
 * Decides whether a release file carries a valid minisign signature from a given key, made for a
 * given version and, if asked, a given file name. verify_release() decodes key and signature,
 * compares key ids, checks the signature over the file or its BLAKE2b-512 digest, then the one
 * over the trusted comment, and only then reads that comment. The digest can be computed
 * beforehand: BackgroundHasher takes bytes as they arrive and hashes them on a worker thread,
 * while hash_file() reads a finished file. The caller and the worker share two block queues and a
 * finishing flag under one lock. Errors are returned as text, not thrown.
 */
#include "updater/minisign.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/env.h"
#include "core/files.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace larko::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// Ends in a space, unlike the untrusted prefix: what follows is signed byte for byte, so exactly
// the prefix has to be cut off.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Keys and signatures both begin with a 2-byte algorithm name and this id, which gives 2 + 8 + 32
// = 42 bytes for a key and 2 + 8 + 64 = 74 for a signature.
constexpr std::size_t kKeyIdBytes = 8;

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

struct Signature {
  // True when the signed message is the file's 64-byte BLAKE2b digest, false when it is the file
  // itself.
  bool prehashed = false;
  std::string key_id;            // 8 bytes
  std::string signature;         // 64 bytes
  std::string trusted_comment;   // after "trusted comment: "
  // Covers the signature bytes followed by the trusted comment, which ties the comment to this one
  // signature.
  std::string global_signature;  // 64 bytes
};

// The base64 text of a whole minisign file, decoded to its text.
std::expected<std::string, std::string> decode_file_text(std::string_view base64) {
  // The whole file is wrapped in base64 here, so the key and signature lines inside it get decoded
  // a second time by the parsers.
  auto bytes = base64_decode(trim_space(base64));
  if (!bytes) return std::unexpected(std::string("base64: invalid base64 text"));
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("utf8: invalid UTF-8 text"));
  return *bytes;
}

// Lines without their "\n" (and a "\r" before it), trailing empty lines dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n\n" gives "a" and "b"; an empty
  // line in the middle is kept, so line positions hold.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // The last line may lack a "\n". Going on would add 1 to npos, which wraps to 0, and the loop
    // would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && trim_space(lines.back()).empty()) lines.pop_back();
  return lines;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto fail = [](std::string_view why) {
    return std::unexpected("public key: " + std::string(why));
  };
  std::vector<std::string_view> lines = lines_of(text);
  // A key file (comment line, key line) or the key line alone.
  std::string_view line;
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix))
    line = lines[1];
  else if (lines.size() == 1)
    line = lines[0];
  else
    return fail("expected an untrusted comment line and a key line");
  auto bytes = base64_decode(trim_space(line));
  if (!bytes) return fail("the key line is not base64");
  // The length is checked before the bytes are cut up, so the pieces below have their full size.
  if (bytes->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES)
    return fail("the key has the wrong length");
  if (bytes->substr(0, 2) != "Ed") return fail("unsupported key algorithm");
  return PublicKey{bytes->substr(2, kKeyIdBytes), bytes->substr(2 + kKeyIdBytes)};
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  auto fail = [](std::string_view why) {
    return std::unexpected("signature: " + std::string(why));
  };
  std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 4) return fail("expected four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return fail("the untrusted comment is missing");
  auto signature = base64_decode(trim_space(lines[1]));
  if (!signature) return fail("the signature line is not base64");
  if (signature->size() != 2 + kKeyIdBytes + crypto_sign_BYTES)
    return fail("the signature has the wrong length");
  Signature parsed;
  const std::string algorithm = signature->substr(0, 2);
  // The case of the second letter decides: "ED" signs the digest, "Ed" the file's own bytes.
  if (algorithm == "ED")
    parsed.prehashed = true;
  else if (algorithm != "Ed")
    return fail("unsupported signature algorithm");
  parsed.key_id = signature->substr(2, kKeyIdBytes);
  parsed.signature = signature->substr(2 + kKeyIdBytes);
  if (!lines[2].starts_with(kTrustedPrefix)) return fail("the trusted comment is missing");
  // Not trimmed, unlike the base64 lines: dropping a blank would change the signed text and fail
  // the global signature.
  parsed.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = base64_decode(trim_space(lines[3]));
  if (!global) return fail("the global signature is not base64");
  if (global->size() != crypto_sign_BYTES) return fail("the global signature has the wrong length");
  parsed.global_signature = *global;
  return parsed;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// libsodium reads 64 signature bytes and 32 key bytes without being told their lengths, so the
// callers depend on the parsers having checked them.
bool ed25519_verify(std::string_view signature, const unsigned char* message, std::size_t length,
                    std::string_view key) {
  return crypto_sign_verify_detached(bytes_of(signature), message, length, bytes_of(key)) == 0;
}

// A read-only memory map of a whole file, unmapped when it goes away.
class MappedFile {
 public:
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  static std::expected<MappedFile, std::string> open(const std::filesystem::path& path) {
    // The descriptor closes on return; a mapping stays valid without it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::unexpected(system_error_text(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(system_error_text(EINVAL));
    MappedFile file;
    file.size_ = static_cast<std::size_t>(st.st_size);
    // mmap() refuses a length of zero, so an empty file is kept without a mapping.
    if (file.size_ == 0) return file;  // nothing to map; the empty message
    void* data = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return std::unexpected(system_error_text(errno));
    ::madvise(data, file.size_, MADV_SEQUENTIAL);
    file.data_ = data;
    return file;
  }
  // Leaves the source with a null pointer, so its destructor unmaps nothing and the memory is
  // released once.
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
  const unsigned char* data() const {
    // Gives an empty file a valid address to pass along with length 0.
    static const unsigned char kEmpty = 0;
    return data_ ? static_cast<const unsigned char*>(data_) : &kEmpty;
  }
  std::size_t size() const { return size_; }

 private:
  MappedFile() = default;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Walks the bytes from last to first: the bytes 01 02 become "0201".
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // minisign shows key ids as a little-endian 64-bit number.
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
    text.push_back(kDigits[static_cast<unsigned char>(*it) >> 4]);
    text.push_back(kDigits[static_cast<unsigned char>(*it) & 15]);
  }
  return text;
}

}  // namespace

void Blake2bHasher::FreeContext::operator()(EVP_MD_CTX* context) const {
  EVP_MD_CTX_free(context);
}

// Only an allocation can fail here, and the digest of a hasher that could
// not start matches no signature: verification then refuses the release.
Blake2bHasher::Blake2bHasher() : context_(EVP_MD_CTX_new()) {
  // A missing context is the sole mark of failure: update() then does nothing and finish() returns
  // zeros, so callers need no check in between.
  if (context_ && EVP_DigestInit_ex(context_.get(), EVP_blake2b512(), nullptr) != 1)
    context_.reset();
}

void Blake2bHasher::update(std::string_view bytes) {
  if (context_ && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1)
    context_.reset();
}

Blake2b512 Blake2bHasher::finish() {
  Blake2b512 digest{};
  unsigned int length = 0;
  if (!context_ || EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 ||
      length != digest.size())
    digest.fill(0);
  // Ends the hasher: later updates are ignored, and a second finish() returns zeros.
  context_.reset();
  return digest;
}

// The worker may run before this body does, so the members it uses must be declared ahead of
// `worker_`. `filling_` belongs to the calling thread alone and is used without the lock.
BackgroundHasher::BackgroundHasher() : worker_([this] { hash_blocks(); }) {
  filling_.reserve(kBlock);
}

// Destroying a running std::thread ends the program, so the worker is told to finish and joined.
// After finish() it is no longer joinable and the join is skipped.
BackgroundHasher::~BackgroundHasher() {
  {
    std::lock_guard guard(lock_);
    finishing_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void BackgroundHasher::hash_blocks() {
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return !full_.empty() || finishing_; });
    // Waking with an empty queue means finishing. Since the queue is looked at first, blocks still
    // waiting are hashed before the thread ends.
    if (full_.empty()) return;
    std::string block = std::move(full_.front());
    full_.pop_front();
    // Hashing happens outside the lock, so the caller can queue the next block meanwhile. One
    // worker taking blocks from the front keeps them in order.
    guard.unlock();
    hasher_.update(block);
    guard.lock();
    // clear() normally keeps the allocated memory, so hand_over() can fill the block again without
    // a new allocation.
    block.clear();
    free_.push_back(std::move(block));
    changed_.notify_all();
  }
}

void BackgroundHasher::hand_over() {
  std::unique_lock guard(lock_);
  // Makes the caller wait while kQueued blocks are pending, which bounds memory when bytes arrive
  // faster than they are hashed.
  changed_.wait(guard, [this] { return full_.size() < kQueued; });
  full_.push_back(std::move(filling_));
  // A moved-from string has unspecified contents, so it is replaced before it is filled again.
  filling_ = std::string();
  if (!free_.empty()) {
    filling_ = std::move(free_.back());
    free_.pop_back();
  }
  guard.unlock();
  changed_.notify_all();
  filling_.reserve(kBlock);
}

void BackgroundHasher::update(std::string_view bytes) {
  while (!bytes.empty()) {
    // Never 0, because a full block is handed over at once, so each pass makes progress. With room
    // for 10 and 25 bytes given, 10 complete the block and 15 start the next.
    const std::size_t room = kBlock - filling_.size();
    filling_.append(bytes.substr(0, room));
    bytes.remove_prefix(std::min(room, bytes.size()));
    if (filling_.size() == kBlock) hand_over();
  }
}

// To be called once, after the last update(): joining a thread twice throws. After the join the
// caller is the only user of `hasher_` and needs no lock.
Blake2b512 BackgroundHasher::finish() {
  // Passes on the last, partly filled block, which update() holds back.
  if (!filling_.empty()) hand_over();
  {
    std::lock_guard guard(lock_);
    finishing_ = true;
  }
  changed_.notify_all();
  worker_.join();
  return hasher_.finish();
}

std::expected<Blake2b512, std::string> hash_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(system_error_text(errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Blake2bHasher hasher;
  // Small enough to stay in the processor's cache between the read and
  // the hash, which is what bounds the speed.
  std::array<char, 64 << 10> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A signal can interrupt a read before it delivers anything; that is no error, and the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error_text(errno));
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hasher.finish();
}

// Compares whole blank-separated words, with or without "file:" in front. "file:App.AppImage"
// names "App.AppImage", while "file:App.AppImage.old" does not, as a plain substring search would
// have it.
bool comment_names_file(std::string_view comment, std::string_view file_name) {
  constexpr std::string_view kBlank = " \t";
  constexpr std::string_view kFileField = "file:";
  while (!comment.empty()) {
    const std::size_t start = comment.find_first_not_of(kBlank);
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    std::string_view word = comment.substr(0, comment.find_first_of(kBlank));
    comment.remove_prefix(word.size());
    if (word.starts_with(kFileField)) word.remove_prefix(kFileField.size());
    if (word == file_name) return true;
  }
  return false;
}

std::expected<void, std::string> verify_release(const ReleaseFile& release,
                                                std::string_view signature_text,
                                                std::string_view public_key_text,
                                                std::string_view version,
                                                std::optional<std::string_view> file_name) {
  // sodium_init() returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return std::unexpected(std::string("signature does not match: no crypto"));
  auto key_file = decode_file_text(public_key_text);
  if (!key_file) return std::unexpected(key_file.error());
  auto key = parse_public_key(*key_file);
  if (!key) return std::unexpected(key.error());
  auto signature_file = decode_file_text(signature_text);
  if (!signature_file) return std::unexpected(signature_file.error());
  auto signature = parse_signature(*signature_file);
  if (!signature) return std::unexpected(signature.error());

  auto mismatch = [](std::string_view why) {
    return std::unexpected("signature does not match: " + std::string(why));
  };
  // Catches a different key before any hashing and can name both ids in the error. An equal id
  // proves nothing by itself; the signature check below decides.
  if (signature->key_id != key->key_id)
    return mismatch("signed with key " + hex(signature->key_id) + ", not the trusted key " +
                    hex(key->key_id));
  bool signed_ok = false;
  if (signature->prehashed) {
    Blake2b512 digest;
    // A digest supplied by the caller is used as it is and the file is not opened, so it must have
    // been computed from the same bytes.
    if (release.blake2b) {
      digest = *release.blake2b;
    } else {
      auto hashed = hash_file(release.path);
      if (!hashed) return mismatch("cannot read the release: " + hashed.error());
      digest = *hashed;
    }
    signed_ok = ed25519_verify(signature->signature, digest.data(), digest.size(), key->key);
  } else {
    auto mapped = MappedFile::open(release.path);
    if (!mapped) return mismatch("cannot read the release: " + mapped.error());
    signed_ok = ed25519_verify(signature->signature, mapped->data(), mapped->size(), key->key);
  }
  if (!signed_ok) return mismatch("the signature does not verify for this file");
  // The order is fixed by the format: the 64 signature bytes first, then the comment without its
  // prefix.
  const std::string global = signature->signature + signature->trusted_comment;
  if (!ed25519_verify(signature->global_signature, bytes_of(global), global.size(), key->key))
    return mismatch("the trusted comment's signature does not verify");
  // Only now is the trusted comment known to come from the key's owner.
  const std::string& comment = signature->trusted_comment;
  // The underscores on both sides prevent partial matches: version 0.2.5 looks for "_0.2.5_",
  // which "Larko-Till_0.2.59_amd64.AppImage" does not contain.
  std::string between = "_";
  between.append(version).append("_");
  const bool names_version = comment.find(between) != std::string::npos;
  // A wrong file name is refused even when the version fits; `names_version` then just picks the
  // message.
  if (file_name && !comment_names_file(comment, *file_name))
    return std::unexpected(std::string(names_version ? "signature is for another file ("
                                                     : "signature is for another version (") +
                           comment + ")");
  // Also reached when the file name matched or none was given, so the version is required in every
  // case.
  if (!names_version)
    return std::unexpected("signature is for another version (" + comment + ")");
  return {};
}

}  // namespace larko::updater
