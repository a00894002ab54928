/*
 * Each test signs a file in a temporary directory with a fresh key and feeds the result to
 * verify_release, which must accept it or refuse it with an exact text. To forge a signature, a
 * test splits the decoded minisign file into lines, alters one and encodes it again. By index the
 * lines are the untrusted comment, the signature, the trusted comment and the global signature.
 * Two further tests look at the digest streamed by the hashers and at the word matching in
 * comment_names_file.
 */
#include "updater/minisign.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <vector>

#include "core/crypto.h"
#include "testing/temp_dir.h"
#include "updater/testing/tools.h"

namespace larko::updater {
namespace {

using larko::testing::read_text;
using larko::testing::TempDir;
using larko::testing::write_text;
using testing::MinisignKey;

// The same version stands inside kName and kComment, between underscores. All three have to change
// together, or the tests that expect success fail.
constexpr char kVersion[] = "0.2.59";
constexpr char kName[] = "Larko-Till_0.2.59_amd64.AppImage";
constexpr char kComment[] = "file:Larko-Till_0.2.59_amd64.AppImage";

// The lines of a base64-encoded minisign file, and back.
std::vector<std::string> lines_of(const std::string& base64) {
  // The decoded text is dereferenced unchecked, so the input must be valid base64. getline drops
  // each newline and gives no extra empty line for the last one, so encode_lines, which ends every
  // line with a newline, restores the same text.
  std::vector<std::string> lines;
  std::istringstream text(*base64_decode(base64));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}
std::string encode_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return base64_encode(text);
}

// Flips one bit of the bytes a base64 line holds, at `index`.
std::string flip_in_line(const std::string& line, std::size_t index, unsigned char bit = 1) {
  // A signature line decodes to 2 algorithm bytes, 8 key id bytes and 64 signature bytes. Index 0
  // or 1 therefore hits the algorithm, 3 the key id and 20 the signature itself. The index must
  // lie within the decoded bytes.
  std::string bytes = *base64_decode(line);
  bytes[index] = static_cast<char>(bytes[index] ^ bit);
  return base64_encode(bytes);
}

class MinisignTest : public ::testing::Test {
 protected:
  // The directory has to exist before a key is written there. Being static, this can run in a
  // member initializer while the fixture is still being built.
  static std::filesystem::path made(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    return dir;
  }

  std::filesystem::path release(std::string_view content = "release bytes\n") {
    const auto path = dir_ / "Larko-Till_0.2.59_amd64.AppImage";
    write_text(path, content);
    return path;
  }

  // Members are initialized in this order, and both keys need the directory, so dir_ must stay
  // first. The second key gets a subdirectory to keep its files apart from those of the first.
  TempDir dir_;
  MinisignKey key_{dir_.path()};
  MinisignKey other_key_{made(dir_ / "other")};
};

TEST_F(MinisignTest, GoodSignaturesOfBothFormsVerify) {
  const auto file = release();
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string signature = key_.sign(file, kComment, legacy);
    // The first two decoded bytes tell the forms apart: "ED" is prehashed, "Ed" is legacy. Without
    // this check the loop could test one form twice and still pass.
    EXPECT_EQ(base64_decode(lines_of(signature)[1])->substr(0, 2), legacy ? "Ed" : "ED")
        << "minisign made the other form";
    EXPECT_TRUE(verify_release({file, std::nullopt}, signature, key_.public_key(), kVersion, kName));
  }
}

TEST_F(MinisignTest, DigestHashedWhileStreamingIsTheFilesDigest) {
  // More than the background hasher's blocks in flight, in pieces that
  // straddle its block ends, with bytes that differ along the way.
  std::string content(3 * 1024 * 1024 + 17, 'z');
  // 4093 is odd, so the low byte written changes at every step (0, 253, 250, …). The blocks thus
  // differ from one another, and a hasher that swapped or repeated some would give another digest.
  for (std::size_t at = 0; at < content.size(); at += 4093) content[at] = static_cast<char>(at);
  const auto file = release(content);
  Blake2bHasher hasher;
  BackgroundHasher background;
  // The plain hasher gets 768 pieces of 4096 bytes and a last one of 17, since substr stops at the
  // end of the content.
  for (std::size_t at = 0; at < content.size(); at += 4096)
    hasher.update(std::string_view(content).substr(at, 4096));
  // The pieces grow as 1, 4, 13, 40 and so on. The twelfth, of 265720 bytes, is already larger
  // than a block of 262144, and the fourteenth is cut short by the end of the content. One run so
  // covers pieces far smaller than a block and pieces spanning several.
  for (std::size_t at = 0, piece = 1; at < content.size(); at += piece, piece = piece * 3 + 1)
    background.update(std::string_view(content).substr(at, piece));
  // finish may be called only once for each hasher, so the digest is kept for the comparisons
  // below.
  const Blake2b512 digest = hasher.finish();
  EXPECT_EQ(digest, *hash_file(file));
  EXPECT_EQ(digest, background.finish());
  const std::string signature = key_.sign(file, kComment);
  EXPECT_TRUE(verify_release({file, digest}, signature, key_.public_key(), kVersion, kName));
  // The digest handed in is what counts: a wrong one is refused.
  Blake2b512 wrong = digest;
  // The file and its signature are still good here. A refusal can only come from the digest, which
  // shows that verify_release does not fall back to hashing the file.
  wrong[0] ^= 1;
  EXPECT_FALSE(verify_release({file, wrong}, signature, key_.public_key(), kVersion, kName));
}

TEST_F(MinisignTest, EmptyReleaseVerifiesInBothForms) {
  // A legacy signature is checked over a memory map, and mmap refuses a length of zero, so an
  // empty file is an edge case of its own there.
  const auto file = release("");
  for (bool legacy : {false, true})
    EXPECT_TRUE(verify_release({file, std::nullopt}, key_.sign(file, kComment, legacy),
                               key_.public_key(), kVersion, kName));
}

TEST_F(MinisignTest, TamperMatrixIsRefusedWithItsText) {
  const auto file = release();
  const std::string prehashed = key_.sign(file, kComment);
  const std::string legacy = key_.sign(file, kComment, true);
  // This signature and the next are genuine and cover the right file. Only the trusted comment is
  // wrong, so the checks before it pass.
  const std::string other_version = key_.sign(file, "file:Larko-Till_0.2.58_amd64.AppImage");
  // The same key signs the installer and the other processors' images of
  // the same version.
  const std::string other_file = key_.sign(file, "file:Larko-Till_0.2.59_arm64.AppImage");
  const std::string foreign = other_key_.sign(file, kComment);
  const std::string public_key = key_.public_key();

  // An empty tamper_file leaves the release as it was. A text ending in "…" is compared only up to
  // that point, because the key ids that follow differ with each generated key.
  struct Case {
    const char* name;
    std::string signature;
    std::string key;
    std::function<void()> tamper_file;  // changes the release on disk
    std::string expected;               // the whole error, or its start when it ends in "…"
  };
  // Takes the signature apart, lets the callback change its lines and encodes them again. The
  // signature passed in stays as it was, so the cases can share one.
  auto edit = [](const std::string& signature, std::function<void(std::vector<std::string>&)> f) {
    auto lines = lines_of(signature);
    f(lines);
    return encode_lines(lines);
  };
  const std::string kFileMismatch =
      "signature does not match: the signature does not verify for this file";
  const std::string kGlobalMismatch =
      "signature does not match: the trusted comment's signature does not verify";
  // The expected texts also pin the order of the checks. A changed trusted comment fails as a
  // global mismatch before its words are looked at, and a changed key id is reported before the
  // signature is tried. The file cases turn the final newline, 0x0a, into 0x0b, which is one bit.
  // Flipping 'D' ^ 'd' turns "ED" into "Ed", so a signature made over the digest is tried against
  // the file's own bytes and fails. "AAAA" decodes to three bytes, too few for a key.
  const Case cases[] = {
      {"one bit in the file, prehashed", prehashed, public_key,
       [&] { write_text(file, "release bytes\x0b"); }, kFileMismatch},
      {"one bit in the file, legacy", legacy, public_key,
       [&] { write_text(file, "release bytes\x0b"); }, kFileMismatch},
      {"one bit in the signature", edit(prehashed, [](auto& l) { l[1] = flip_in_line(l[1], 20); }),
       public_key, nullptr, kFileMismatch},
      {"one bit in the global signature",
       edit(prehashed, [](auto& l) { l[3] = flip_in_line(l[3], 5); }), public_key, nullptr,
       kGlobalMismatch},
      {"one bit in the trusted comment",
       edit(prehashed, [](auto& l) { l[2].back() = static_cast<char>(l[2].back() ^ 1); }),
       public_key, nullptr, kGlobalMismatch},
      {"another key id", edit(prehashed, [](auto& l) { l[1] = flip_in_line(l[1], 3); }), public_key,
       nullptr, "signature does not match: signed with key …"},
      {"signed by another key", foreign, public_key, nullptr,
       "signature does not match: signed with key …"},
      {"unknown algorithm bytes",
       edit(prehashed, [](auto& l) { l[1] = flip_in_line(l[1], 0, 0x20); }), public_key, nullptr,
       "signature: unsupported signature algorithm"},
      {"prehashed passed off as legacy",
       edit(prehashed, [](auto& l) { l[1] = flip_in_line(l[1], 1, 'D' ^ 'd'); }), public_key,
       nullptr, kFileMismatch},
      {"comment naming another version", other_version, public_key, nullptr,
       "signature is for another version (file:Larko-Till_0.2.58_amd64.AppImage)"},
      {"comment naming another file of the version", other_file, public_key, nullptr,
       "signature is for another file (file:Larko-Till_0.2.59_arm64.AppImage)"},
      {"signature not base64", "not base64!", public_key, nullptr, "base64: invalid base64 text"},
      {"signature not UTF-8", base64_encode("\xff\xfe"), public_key, nullptr,
       "utf8: invalid UTF-8 text"},
      {"signature missing its global signature", edit(prehashed, [](auto& l) { l.pop_back(); }),
       public_key, nullptr, "signature: expected four lines"},
      {"public key not a key", prehashed, base64_encode("untrusted comment: x\nAAAA\n"), nullptr,
       "public key: the key has the wrong length"},
      {"public key not base64", prehashed, "%%%", nullptr, "base64: invalid base64 text"},
  };
  const std::string original = read_text(file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases overwrite the release, so it is restored first. Otherwise a later case could fail
    // for the earlier one's reason.
    write_text(file, original);
    if (c.tamper_file) c.tamper_file();
    auto verified = verify_release({file, std::nullopt}, c.signature, c.key, kVersion, kName);
    // This must be an ASSERT: calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(verified.has_value());
    // "…" takes three bytes in UTF-8, hence the 3 cut from the end below.
    if (c.expected.ends_with("…"))
      EXPECT_TRUE(verified.error().starts_with(c.expected.substr(0, c.expected.size() - 3)))
          << verified.error();
    else
      EXPECT_EQ(verified.error(), c.expected);
  }
}

// With no file name given, the search for "_{version}_" is the only test applied to the trusted
// comment.
TEST_F(MinisignTest, VersionMustStandBetweenUnderscores) {
  const auto file = release();
  // "0.2.5" is a prefix of "0.2.59" but "_0.2.5_" is not in the comment.
  EXPECT_FALSE(
      verify_release({file, std::nullopt}, key_.sign(file, kComment), key_.public_key(), "0.2.5", std::nullopt));
}

TEST(TrustedComment, NamesTheFileAsAWholeWord) {
  struct Case {
    const char* comment;
    bool names;
  };
  // A tab separates words as a space does. Anything attached to the name, be it a suffix, a prefix
  // or a comma, makes a different word and is refused, and an empty comment has no words to match.
  const Case cases[] = {
      {"timestamp:1700000000\tfile:Larko-Till_0.2.59_amd64.AppImage\thashed", true},
      {"file:Larko-Till_0.2.59_amd64.AppImage", true},
      {"Larko-Till_0.2.59_amd64.AppImage", true},
      {"release Larko-Till_0.2.59_amd64.AppImage for the till", true},
      {"file:Larko-Till_0.2.59_amd64.AppImage.zsync", false},
      {"file:old-Larko-Till_0.2.59_amd64.AppImage", false},
      {"file:Larko-Till_0.2.59_amd64.AppImage/x", false},
      {"Larko-Till_0.2.59_amd64.AppImage,", false},
      {"file:Larko-Till_0.2.59_x64-setup.exe", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(comment_names_file(c.comment, kName), c.names) << c.comment;
}

TEST_F(MinisignTest, WithoutAFileNameOnlyTheVersionCounts) {
  // The installer's name is not fixed: the version decides, as it always did.
  const auto file = release();
  // This name contains "_0.2.59_" but is not kName, so the same signature passes without a file
  // name and fails with one.
  const std::string installer = key_.sign(file, "file:Larko-Till_0.2.59_x64-setup.exe");
  EXPECT_TRUE(verify_release({file, std::nullopt}, installer, key_.public_key(), kVersion,
                             std::nullopt));
  EXPECT_EQ(verify_release({file, std::nullopt}, installer, key_.public_key(), kVersion, kName)
                .error(),
            "signature is for another file (file:Larko-Till_0.2.59_x64-setup.exe)");
}

}  // namespace
}  // namespace larko::updater
